// A TLS client for interop tests, run with Bun (its TLS is BoringSSL).
// Usage: bun tls_client.js <host:port> <server-name> <ca.pem> <groups> <bytes>
// Connects with TLS 1.3 offering only <groups> (colon-separated, e.g. "X25519MLKEM768"),
// verifying the server's chain against <ca.pem> for <server-name>, reads the server's greeting
// line, sends <bytes> bytes of a counting pattern and expects them echoed. Prints
// "greeting=<line> protocol=<version> echoed=<n>" and exits 0 when the echo matched; prints the
// error and exits 1 otherwise.
const tls = require('node:tls');
const fs = require('node:fs');

const [addr, serverName, caPath, groups, bytesText] = process.argv.slice(2);
if (!bytesText) {
  console.error('usage: tls_client.js <host:port> <server-name> <ca.pem> <groups> <bytes>');
  process.exit(2);
}
const colon = addr.lastIndexOf(':');
const payload = Buffer.alloc(Number(bytesText));
for (let i = 0; i < payload.length; i++) payload[i] = i % 251;

const fail = (why) => {
  console.log('error: ' + why);
  process.exit(1);
};
setTimeout(() => fail('timed out'), 20000).unref();

const socket = tls.connect({
  host: addr.slice(0, colon),
  port: Number(addr.slice(colon + 1)),
  servername: serverName,
  ca: fs.readFileSync(caPath),
  ecdhCurve: groups,
  minVersion: 'TLSv1.3',
  maxVersion: 'TLSv1.3',
});
let received = Buffer.alloc(0);
let greeting = null;
socket.on('secureConnect', () => {
  if (!socket.authorized) fail('not authorized: ' + socket.authorizationError);
});
socket.on('data', (d) => {
  received = Buffer.concat([received, d]);
  if (greeting === null) {
    const nl = received.indexOf(10);
    if (nl < 0) return;
    greeting = received.subarray(0, nl).toString();
    received = received.subarray(nl + 1);
    socket.write(payload);
  }
  if (received.length < payload.length) return;
  if (received.length > payload.length || !received.equals(payload)) fail('echo differs');
  console.log(`greeting=${greeting} protocol=${socket.getProtocol()} echoed=${received.length}`);
  socket.end();
  process.exit(0);
});
socket.on('error', (e) => fail(e.message));
socket.on('end', () => fail('server ended the stream after ' + received.length + ' bytes'));
