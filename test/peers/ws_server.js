// A WebSocket echo server for interop tests, built on the `ws` package.
// Usage: node ws_server.js <port-file> [<cert-chain.pem> <key.pem> <groups>]
// With a certificate (run it with Bun, whose TLS speaks X25519MLKEM768) the server speaks TLS 1.3
// limited to <groups>. Listens on 127.0.0.1 with a free port and writes the port to <port-file>.
// Binary messages are echoed, except these commands:
//   "cmd:frag"   answer "abc"+"def" as one message in two fragments
//   "cmd:ping"   send a ping, then "pong seen: <payload>" once the client's pong arrives
//   "cmd:close"  send a close frame
//   "cmd:big"    send one 2 MiB message
const fs = require('node:fs');
const { WebSocketServer } = require('ws');

const [portFile, certPath, keyPath, groups] = process.argv.slice(2);
if (!portFile) {
  console.error('usage: ws_server.js <port-file> [<cert-chain.pem> <key.pem> <groups>]');
  process.exit(2);
}

const server = certPath
  ? require('node:https').createServer({
      cert: fs.readFileSync(certPath),
      key: fs.readFileSync(keyPath),
      ecdhCurve: groups,
      minVersion: 'TLSv1.3',
    })
  : require('node:http').createServer();

const wss = new WebSocketServer({ server });
wss.on('connection', (ws) => {
  ws.on('error', (e) => console.error('ws error:', e.message));
  ws.on('pong', (data) => ws.send(Buffer.from('pong seen: ' + data.toString())));
  ws.on('message', (data, isBinary) => {
    const text = data.toString();
    if (text === 'cmd:frag') {
      ws.send(Buffer.from('abc'), { fin: false });
      ws.send(Buffer.from('def'), { fin: true });
    } else if (text === 'cmd:ping') {
      ws.ping(Buffer.from('are you there'));
    } else if (text === 'cmd:close') {
      ws.close(1000, 'bye');
    } else if (text === 'cmd:big') {
      ws.send(Buffer.alloc(2 << 20, 0x61));
    } else {
      ws.send(data, { binary: isBinary });
    }
  });
});
server.listen(0, '127.0.0.1', () => {
  // Written whole, then renamed, so the reader never sees a partial number.
  fs.writeFileSync(portFile + '.tmp', String(server.address().port));
  fs.renameSync(portFile + '.tmp', portFile);
});
