// A TLS echo server for interop tests, run with Bun (its TLS is BoringSSL).
// Usage: bun tls_server.js <cert-chain.pem> <key.pem> <groups> <port-file> [<alpn>,...]
// Listens on 127.0.0.1 with a free port, writes the port to <port-file> once listening, greets
// every client with "hello from bun\n" and echoes what it receives. <groups> is a
// colon-separated key-exchange group list such as "X25519MLKEM768" or "X25519"; the optional
// comma-separated list names the application protocols the server accepts.
const tls = require('node:tls');
const fs = require('node:fs');

const [certPath, keyPath, groups, portFile, alpn] = process.argv.slice(2);
if (!portFile) {
  console.error('usage: tls_server.js <cert-chain.pem> <key.pem> <groups> <port-file>');
  process.exit(2);
}

const server = tls.createServer({
  cert: fs.readFileSync(certPath),
  key: fs.readFileSync(keyPath),
  ecdhCurve: groups,
  minVersion: 'TLSv1.3',
  maxVersion: 'TLSv1.3',
  ...(alpn ? {ALPNProtocols: alpn.split(',')} : {}),
}, (socket) => {
  socket.on('error', (e) => console.error('socket error:', e.message));
  socket.write(alpn ? `hello from bun over ${socket.alpnProtocol}\n` : 'hello from bun\n');
  socket.on('data', (d) => socket.write(d));
  socket.on('end', () => socket.end());
});
server.on('tlsClientError', (e) => console.error('handshake error:', e.message));
server.listen(0, '127.0.0.1', () => {
  // Written whole, then renamed, so the reader never sees a partial number.
  fs.writeFileSync(portFile + '.tmp', String(server.address().port));
  fs.renameSync(portFile + '.tmp', portFile);
});
