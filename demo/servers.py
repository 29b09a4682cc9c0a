#!/usr/bin/env python3
"""The test host's two web servers for the demo and the full-system tests.

  --sub HOST:PORT --sub-body FILE   the subscription endpoint: GET /sub/<token>
                                    answers FILE's bytes with the quota and
                                    profile-name headers a provider sends
  --target HOST:PORT                a web site behind the proxy: GET /blob?kb=N
                                    answers N KiB, anything else a short page
  --check HOST:PORT --check-cert FILE --check-key FILE
                                    the delay tests' address: HTTPS, every
                                    request answered with 204 and no body

Both run until the process is stopped. Nothing here leaves the namespace the
process runs in: it only listens.
"""
import argparse
import os
import ssl
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def split_addr(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


class Quiet(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # one short line per request on stderr
        print("%s %s" % (self.command, self.path.split("?")[0]), flush=True)

    def send_body(self, body, headers=()):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)


def subscription_handler(body_file):
    class Handler(Quiet):
        def do_GET(self):
            if not self.path.startswith("/sub/"):
                self.send_error(404)
                return
            with open(body_file, "rb") as f:
                body = f.read()
            gib = 1024 ** 3
            expire = int(time.time()) + 30 * 86400
            self.send_body(body, [
                ("Content-Type", "text/plain; charset=utf-8"),
                ("Subscription-Userinfo",
                 "upload=%d; download=%d; total=%d; expire=%d" % (3 * gib // 2, 12 * gib, 100 * gib, expire)),
                ("Content-Disposition",
                 "attachment; filename*=UTF-8''" + urllib.parse.quote("云梭演示机场")),
            ])
    return Handler


class TargetHandler(Quiet):
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/blob":
            kb = int(urllib.parse.parse_qs(url.query).get("kb", ["64"])[0])
            self.send_body(os.urandom(min(kb, 64 * 1024) * 1024), [("Content-Type", "application/octet-stream")])
        else:
            self.send_body("你好，这是测试主机上的网站。\n".encode(), [("Content-Type", "text/plain; charset=utf-8")])


class CheckHandler(Quiet):
    def do_GET(self):
        self.send_response(204)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_HEAD = do_GET


def check_server(addr, cert, key):
    server = ThreadingHTTPServer(split_addr(addr), CheckHandler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    return server


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--sub")
    p.add_argument("--sub-body")
    p.add_argument("--target")
    p.add_argument("--check")
    p.add_argument("--check-cert")
    p.add_argument("--check-key")
    a = p.parse_args()
    servers = []
    if a.sub:
        servers.append(ThreadingHTTPServer(split_addr(a.sub), subscription_handler(a.sub_body)))
    if a.target:
        servers.append(ThreadingHTTPServer(split_addr(a.target), TargetHandler))
    if a.check:
        servers.append(check_server(a.check, a.check_cert, a.check_key))
    threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in servers]
    for t in threads:
        t.start()
    print("ready", flush=True)
    for t in threads:
        t.join()


if __name__ == "__main__":
    main()
