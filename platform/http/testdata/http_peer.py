#!/usr/bin/env python3
"""A loopback HTTP/1.1 server for the client's interop tests.

Usage: http_peer.py PORT_FILE. Listens on 127.0.0.1 on a free port, writes the port number to
PORT_FILE once it accepts connections, and serves until killed.
"""
import http.server
import os
import socket
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/hello":
            self.reply(200, b"hello from python\n", [("Content-Type", "text/plain")])
        elif path == "/peer":
            # The client's port tells the test whether its connection was reused.
            self.reply(200, str(self.client_address[1]).encode())
        elif path == "/headers":
            body = "".join(f"{k.lower()}: {v}\n" for k, v in self.headers.items())
            self.reply(200, body.encode())
        elif path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(50):
                piece = (f"piece {i};" * (i + 1)).encode()
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif path == "/stall":
            time.sleep(60)
        elif path == "/stall-body":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            time.sleep(60)
        elif path == "/close-mid-body":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"only ten b")
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
        elif path == "/redirect":
            self.reply(302, b"", [("Location", "/hello")])
        elif path == "/close":
            self.reply(200, b"bye", [("Connection", "close")])
            self.close_connection = True
        else:
            self.reply(404, b"not found\n")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        self.reply(200, b"posted " + body, [("Content-Type", self.headers.get("Content-Type", ""))])


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    tmp = sys.argv[1] + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, sys.argv[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
