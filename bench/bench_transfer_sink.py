#!/usr/bin/env python3
"""A minimal streaming upload sink for the transfer benchmark: PUT or POST writes the request body
to a file in 4 MiB pieces, then renames it into place. Answers GET with a small JSON body.

    bench_transfer_sink.py PORT DIR
"""
import http.server
import os
import sys

PIECE = 4 * 1024 * 1024


class Sink(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.reply(b'{"ok":true}')

    def do_PUT(self):
        left = int(self.headers.get("Content-Length", "0"))
        name = os.path.basename(self.path.split("?")[0]) or "upload"
        tmp = os.path.join(self.server.dir, "." + name + ".part")
        with open(tmp, "wb") as out:
            while left > 0:
                piece = self.rfile.read(min(PIECE, left))
                if not piece:
                    break
                out.write(piece)
                left -= len(piece)
        os.rename(tmp, os.path.join(self.server.dir, name))
        self.reply(b'{"ok":true}')

    do_POST = do_PUT


def main():
    server = http.server.ThreadingHTTPServer(("0.0.0.0", int(sys.argv[1])), Sink)
    server.dir = sys.argv[2]
    server.serve_forever()


if __name__ == "__main__":
    main()
