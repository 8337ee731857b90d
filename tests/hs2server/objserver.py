"""HTTPS object server for downloadable result objects.

Serves the "objects" part of a scenario (see README.md): per path a behaviour,
or a list of behaviours used one per request (the last one repeats). The
certificate is self-signed for 127.0.0.1 and localhost, generated once with
openssl into the test state directory; its path is the CA file for clients.

Run alone: objserver.py --objects FILE.json --port 0 --port-file PATH [--record PATH] [--plain]
"""

import argparse
import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import arrowgen  # noqa: E402
import hs2types  # noqa: E402

EXPIRED_BODY = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    "<Error><Code>AccessDenied</Code><Message>Request has expired</Message>"
    "<X-Amz-Expires>900</X-Amz-Expires><Expires>2020-01-01T00:00:00Z</Expires>"
    "<ServerTime>2020-01-01T01:00:00Z</ServerTime></Error>\n")
DEFAULT_BODIES = {
    403: EXPIRED_BODY,
    404: '<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>NoSuchKey</Code>'
         "<Message>The specified key does not exist.</Message></Error>\n",
    503: '<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>SlowDown</Code>'
         "<Message>Please reduce your request rate.</Message></Error>\n",
}


def certificate():
    """(cert path, key path) of the self-signed test certificate."""
    d = os.path.join(hs2types.state_dir(), "tls")
    cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
    if os.path.isfile(cert) and os.path.isfile(key):
        return cert, key
    openssl = shutil.which("openssl")
    if openssl is None:
        raise RuntimeError("openssl is not installed; run scripts/install-deps")
    tmp = tempfile.mkdtemp(prefix="tls-tmp-", dir=hs2types.state_dir())
    try:
        proc = subprocess.run(
            [openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650",
             "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
             "-keyout", os.path.join(tmp, "key.pem"), "-out", os.path.join(tmp, "cert.pem")],
            capture_output=True, text=True)
        if proc.returncode != 0:
            raise RuntimeError("openssl failed: %s" % proc.stderr)
        try:
            os.rename(tmp, d)
        except OSError:
            if not os.path.isfile(cert):
                raise
    finally:
        if os.path.isdir(tmp):
            shutil.rmtree(tmp, ignore_errors=True)
    return cert, key


def _body(item, default_schema):
    if "arrow" in item:
        return arrowgen.build_object(item["arrow"], default_schema)
    for key, conv in (("body_hex", bytes.fromhex), ("body", lambda s: s.encode("utf-8"))):
        if key in item:
            return conv(item[key])
    if "body_file" in item:
        with open(item["body_file"], "rb") as f:
            return f.read()
    return DEFAULT_BODIES.get(int(item.get("status", 200)), "").encode("utf-8")


class ObjectServer:
    def __init__(self, desc, default_schema=None, record=None):
        self.tls = desc.get("tls", True)
        self.record = record or (lambda entry: None)
        self.items = {}
        self.sizes = {}
        self.counts = {}
        self.lock = threading.Lock()
        for path, behaviour in (desc.get("items") or {}).items():
            seq = behaviour if isinstance(behaviour, list) else [behaviour]
            built = []
            for item in seq:
                b = dict(item)
                b["_body"] = _body(item, default_schema)
                built.append(b)
            self.items[path] = built
            ok = [b for b in built if int(b.get("status", 200)) == 200]
            self.sizes[path] = len(ok[0]["_body"]) if ok else len(built[0]["_body"])
        self.cert, self.key = certificate() if self.tls else (None, None)
        self.httpd = None

    def behaviour(self, path):
        with self.lock:
            seq = self.items.get(path)
            n = self.counts.get(path, 0)
            self.counts[path] = n + 1
        if not seq:
            return {"status": 404, "_body": DEFAULT_BODIES[404].encode()}, n
        return seq[min(n, len(seq) - 1)], n

    def start(self, port=0):
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, fmt, *args):
                pass

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                item, n = server.behaviour(url.path)
                status = int(item.get("status", 200))
                server.record({"method": "GET", "conn": "objects", "path": url.path,
                               "query": url.query, "attempt": n,
                               "headers": {k: v for k, v in self.headers.items()},
                               "status": status})
                body = item["_body"]
                if item.get("delay_ms"):
                    time.sleep(item["delay_ms"] / 1000.0)
                if item.get("reset"):
                    self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                               b"\x01\x00\x00\x00\x00\x00\x00\x00")
                    self.close_connection = True
                    return
                self.send_response(status)
                self.send_header("Content-Type", item.get("content_type", "application/octet-stream"
                                                          if status == 200 else "application/xml"))
                chunked = item.get("chunked", False)
                if chunked:
                    self.send_header("Transfer-Encoding", "chunked")
                elif not item.get("no_content_length"):
                    self.send_header("Content-Length", str(item.get("content_length", len(body))))
                if item.get("no_content_length") or item.get("truncate") is not None:
                    self.send_header("Connection", "close")
                    self.close_connection = True
                for k, v in (item.get("headers") or {}).items():
                    self.send_header(k, v)
                self.end_headers()
                if item.get("truncate") is not None:
                    body = body[: int(item["truncate"])]
                step = int(item.get("drip_bytes", 0)) or len(body) or 1
                # A per-connection bandwidth cap, as object stores have one.
                rate = float(item.get("rate_bps", 0))
                if rate > 0:
                    step = min(step, 65536)
                t0 = time.monotonic()
                for off in range(0, len(body), step):
                    piece = body[off: off + step]
                    if chunked:
                        piece = b"%x\r\n%s\r\n" % (len(piece), piece)
                    self.wfile.write(piece)
                    self.wfile.flush()
                    if item.get("drip_ms"):
                        time.sleep(item["drip_ms"] / 1000.0)
                    if rate > 0:
                        ahead = t0 + (off + len(piece)) / rate - time.monotonic()
                        if ahead > 0:
                            time.sleep(ahead)
                if chunked:
                    self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()

        class Httpd(http.server.ThreadingHTTPServer):
            daemon_threads = True
            # Many parallel downloads connect at once; with the default
            # backlog of 5 the surplus connects wait for a SYN retry (1 s).
            request_queue_size = 128

        self.httpd = Httpd(("127.0.0.1", port), Handler)
        if self.tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(self.cert, self.key)
            self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True,
                                                do_handshake_on_connect=False)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        return self.port

    @property
    def port(self):
        return self.httpd.server_address[1]

    @property
    def base_url(self):
        return "%s://127.0.0.1:%d" % ("https" if self.tls else "http", self.port)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--objects", required=True, help="JSON file: the \"objects\" object of a scenario")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file")
    ap.add_argument("--record")
    ap.add_argument("--plain", action="store_true", help="plain HTTP instead of HTTPS")
    args = ap.parse_args()
    with open(args.objects) as f:
        desc = json.load(f)
    if args.plain:
        desc["tls"] = False
    lock = threading.Lock()

    def record(entry):
        if args.record:
            with lock, open(args.record, "a") as f:
                f.write(json.dumps(entry) + "\n")

    srv = ObjectServer(desc, record=record)
    port = srv.start(args.port)
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.rename(tmp, args.port_file)
    print("objserver: %s (cert %s)" % (srv.base_url, srv.cert), file=sys.stderr, flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
