#!/usr/bin/env python3
"""Scriptable HiveServer2 server for the driver's tests.

  hs2server.py --scenario FILE.json [--transport framed|unframed|sasl|http]
               [--port 0] --port-file PATH [--record PATH] [--info-file PATH]
  hs2server.py --capture HOST:PORT --capture-out FILE.jsonl [--transport ...] ...
  ... [--tls-cert PEM --tls-key PEM [--tls-client-ca PEM] [--tls-max-version 1.2]]

Listens on 127.0.0.1, writes its port to the port file once it accepts
connections, answers each TCLIService call as the scenario says and appends
every request it received as one JSON object per line to the record file.
With --capture it forwards every call to a real server instead and appends
each reply's raw message bytes to the capture file, whose lines are script
entries for a later replay ("replay" in a scenario). With --tls-cert every
connection starts with a TLS handshake (recorded as method "TLS"; the object
server then serves the same certificate), and with --tls-client-ca the server
demands a client certificate. Format: README.md.
"""

import argparse
import base64
import json
import os
import signal
import socket
import ssl
import struct
import sys
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from thrift.Thrift import TApplicationException, TMessageType, TType  # noqa: E402
from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.transport import TTransport  # noqa: E402

import hs2types  # noqa: E402
import objserver  # noqa: E402
import scenario as sc  # noqa: E402

S = hs2types.TCLIService

SASL_START, SASL_OK, SASL_BAD, SASL_ERROR, SASL_COMPLETE = 1, 2, 3, 4, 5
SASL_NAMES = {"START": 1, "OK": 2, "BAD": 3, "ERROR": 4, "COMPLETE": 5}


def log(msg):
    print("hs2server: " + msg, file=sys.stderr, flush=True)


class Closed(Exception):
    """The connection ends (peer closed, or the scenario closes it)."""


def to_json(v):
    if v is None or isinstance(v, (bool, int, float, str)):
        return v
    if isinstance(v, (bytes, bytearray)):
        return bytes(v).hex()
    if isinstance(v, dict):
        return {str(k) if not isinstance(k, (bytes, bytearray)) else k.hex(): to_json(x)
                for k, x in v.items()}
    if isinstance(v, (list, tuple, set)):
        return [to_json(x) for x in v]
    desc = getattr(v, "thrift_spec", None)
    if desc is not None:
        out = {}
        for entry in desc:
            if entry is None:
                continue
            val = getattr(v, entry[2], None)
            if val is not None:
                out[entry[2]] = to_json(val)
        return out
    return repr(v)


class Recorder:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.n = 0
        if path:
            open(path, "a").close()

    def __call__(self, entry):
        with self.lock:
            entry = dict(entry)
            entry["n"] = self.n
            self.n += 1
            if self.path:
                with open(self.path, "a") as f:
                    f.write(json.dumps(entry) + "\n")


class Stream:
    """Exact reads from a socket, with a copy of what a message consumed."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()
        self.captured = None

    def _fill(self):
        data = self.sock.recv(1 << 20)
        if not data:
            raise Closed()
        self.buf += data

    def read(self, n):
        while len(self.buf) < n:
            self._fill()
        out = bytes(self.buf[:n])
        del self.buf[:n]
        if self.captured is not None:
            self.captured += out
        return out

    def read_until(self, marker, limit):
        while True:
            i = self.buf.find(marker)
            if i >= 0:
                return self.read(i + len(marker))
            if len(self.buf) > limit:
                raise ValueError("line or header too long")
            self._fill()

    def at_eof(self):
        """Waits for the peer: True when it closed."""
        if self.buf:
            return False
        try:
            data = self.sock.recv(1 << 20)
        except OSError:
            return True
        if not data:
            return True
        self.buf += data
        return False


class StreamTransport(TTransport.TTransportBase):
    """Thrift transport over a Stream, for unframed messages."""

    def __init__(self, stream):
        self.stream = stream

    def isOpen(self):
        return True

    def read(self, sz):
        return self.stream.read(sz)


class SkippingProtocol(TBinaryProtocol.TBinaryProtocol):
    """Binary protocol whose strings stay bytes, for skipping any value."""

    def readString(self):
        return self.readBinary()


def decode_call(iprot):
    name, mtype, seqid = iprot.readMessageBegin()
    args_cls = getattr(S, name + "_args", None)
    req = None
    if args_cls is not None:
        args = args_cls()
        args.read(iprot)
        req = args.req
    else:
        SkippingProtocol(iprot.trans).skip(TType.STRUCT)
    iprot.readMessageEnd()
    return name, mtype, seqid, req


def encode_message(name, mtype, seqid, body):
    buf = TTransport.TMemoryBuffer()
    oprot = TBinaryProtocol.TBinaryProtocolAccelerated(buf)
    oprot.writeMessageBegin(name, mtype, seqid)
    body.write(oprot)
    oprot.writeMessageEnd()
    return buf.getvalue()


def patch_seqid(msg, seqid):
    if len(msg) >= 8 and msg[0] & 0x80:
        n = struct.unpack(">i", msg[4:8])[0]
        off = 8 + n
        if 0 <= n and off + 4 <= len(msg):
            return msg[:off] + struct.pack(">i", seqid) + msg[off + 4:]
    return msg


def _http_reason(code):
    import http.client
    return http.client.responses.get(code, "Status")


class Server:
    def __init__(self, scen, transport, record, capture=None, capture_out=None, tls=None):
        self.scenario = scen
        # An ssl.SSLContext: every connection starts with a TLS handshake.
        self.tls = tls
        self.transport = transport
        self.record = record
        self.capture = capture
        self.capture_out = capture_out
        self.capture_lock = threading.Lock()
        self.conn_count = 0
        self.lock = threading.Lock()

    def listen(self, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(64)
        return self.sock.getsockname()[1]

    def serve_forever(self):
        # SIGTERM may be delivered to a connection thread; Python runs its
        # handler only in this thread, so the wait for a connection wakes up
        # now and then for it instead of blocking for good.
        self.sock.settimeout(0.2)
        while True:
            try:
                client, _ = self.sock.accept()
            except socket.timeout:
                continue
            client.settimeout(None)
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                idx = self.conn_count
                self.conn_count += 1
            cls = ProxyConnection if self.capture else Connection
            threading.Thread(target=cls(self, client, idx).run, daemon=True).start()


class Connection:
    def __init__(self, server, sock, idx):
        self.server = server
        self.scenario = server.scenario
        self.sock = sock
        self.idx = idx
        self.stream = Stream(sock)
        self.transport = server.transport

    def record(self, entry):
        base = {"conn": self.idx, "transport": self.transport}
        base.update(entry)
        self.server.record(base)

    def start_tls(self):
        """The TLS handshake on a fresh connection; False when it failed."""
        ss = self.server.tls.wrap_socket(self.sock, server_side=True, do_handshake_on_connect=False)
        self.sock = ss
        try:
            ss.do_handshake()
        except (ssl.SSLError, OSError) as e:
            self.record({"method": "TLS", "error": str(e)})
            if isinstance(e, ssl.SSLError) and e.reason in ("WRONG_VERSION_NUMBER", "HTTP_REQUEST"):
                # A client that does not speak TLS: answered with a fatal
                # protocol_version alert, as a Java server's TLS does
                # (OpenSSL's closes without a word).
                try:
                    os.write(ss.fileno(), bytes([21, 3, 3, 0, 2, 2, 70]))
                except OSError:
                    pass
            # Closes after the alert as a TLS server does, reading what the
            # client still sends, so that no reset overtakes the alert.
            try:
                ss.shutdown(socket.SHUT_WR)
                ss.settimeout(1.0)
                while ss.recv(65536):
                    pass
            except OSError:
                pass
            return False
        self.stream = Stream(self.sock)
        self.record({"method": "TLS", "version": self.sock.version(),
                     "client_cert": bool(self.sock.getpeercert())})
        return True

    def run(self):
        try:
            if self.server.tls is not None and not self.start_tls():
                return
            if self.transport == "sasl" and not self.sasl_handshake():
                return
            while True:
                if self.transport == "http":
                    self.serve_http()
                elif self.transport == "unframed":
                    self.serve_unframed()
                else:
                    self.serve_framed()
        except Closed:
            pass
        except (ConnectionError, OSError):
            pass
        except Exception:
            log("connection %d failed:\n%s" % (self.idx, traceback.format_exc()))
        finally:
            try:
                self.sock.close()
            except OSError:
                pass

    # ---- SASL -------------------------------------------------------------------

    def read_sasl(self):
        status, length = struct.unpack(">BI", self.stream.read(5))
        return status, self.stream.read(length)

    def send_sasl(self, status, payload=b"", length=None):
        self.sock.sendall(struct.pack(">BI", status, len(payload) if length is None else length) + payload)

    def sasl_handshake(self):
        cfg = self.scenario.per_connection("sasl", self.idx)
        auth = self.scenario.doc.get("auth") or {}
        fields = {}
        entry = {"method": "SASL", "fields": fields}
        try:
            status, mech = self.read_sasl()
            fields["start_status"] = status
            fields["mechanism"] = mech.decode("utf-8", "replace")
            status, resp = self.read_sasl()
            fields["response_status"] = status
            fields["response_hex"] = resp.hex()
            parts = resp.split(b"\0")
            if fields["mechanism"] == "PLAIN" and len(parts) == 3:
                fields["authzid"] = parts[0].decode("utf-8", "replace")
                fields["username"] = parts[1].decode("utf-8", "replace")
                fields["password"] = parts[2].decode("utf-8", "replace")
        except Closed:
            entry["result"] = "closed by client"
            self.record(entry)
            raise
        reply = str(cfg.get("reply", "COMPLETE")).upper()
        message = cfg.get("message", "Error validating the login").encode("utf-8")
        if reply == "COMPLETE" and auth:
            ok = (fields.get("username") == auth.get("user", fields.get("username"))
                  and fields.get("password") == auth.get("password", fields.get("password")))
            if fields["mechanism"] != "PLAIN" or not ok:
                reply = "BAD"
        if fields["start_status"] != SASL_START:
            reply, message = "ERROR", b"expected a START message"
        entry["result"] = reply
        if cfg.get("delay_ms"):
            time.sleep(cfg["delay_ms"] / 1000.0)
        if cfg.get("drop"):
            self.record(entry)
            raise Closed()
        if "status" in cfg:
            entry["result"] = "status %d" % cfg["status"]
            self.record(entry)
            self.send_sasl(int(cfg["status"]), message if cfg.get("message") else b"",
                           length=cfg.get("payload_len"))
            raise Closed()
        if reply in ("BAD", "ERROR"):
            self.record(entry)
            self.send_sasl(SASL_NAMES[reply], message, length=cfg.get("payload_len"))
            raise Closed()
        if reply.startswith("OK_THEN_"):
            self.send_sasl(SASL_OK, bytes.fromhex(cfg.get("ok_payload_hex", "")))
            try:
                st, payload = self.read_sasl()
            except Closed:
                entry["result"] = reply + " (client closed after OK)"
                self.record(entry)
                raise
            fields["second_status"] = st
            fields["second_payload_hex"] = payload.hex()
            final = reply[len("OK_THEN_"):]
            self.record(entry)
            if final == "COMPLETE":
                self.send_sasl(SASL_COMPLETE)
                return True
            self.send_sasl(SASL_NAMES.get(final, SASL_BAD), message)
            raise Closed()
        self.record(entry)
        self.send_sasl(SASL_COMPLETE)
        return True

    # ---- framed, SASL-framed and unframed ---------------------------------------

    def serve_framed(self):
        (length,) = struct.unpack(">I", self.stream.read(4))
        payload = self.stream.read(length)
        if length == 0:
            self.record({"method": None, "error": "empty frame"})
            return
        self.handle(payload, None)

    def serve_unframed(self):
        if self.stream.at_eof():
            raise Closed()
        self.stream.captured = bytearray()
        iprot = TBinaryProtocol.TBinaryProtocol(StreamTransport(self.stream))
        try:
            call = decode_call(iprot)
        except Closed:
            raise
        except Exception as e:
            self.record({"method": None, "error": "undecodable request: %s" % e,
                         "raw_hex": bytes(self.stream.captured).hex()})
            raise Closed()
        payload = bytes(self.stream.captured)
        self.stream.captured = None
        self.handle(payload, None, call)

    # ---- HTTP -------------------------------------------------------------------

    def serve_http(self):
        if self.stream.at_eof():
            raise Closed()
        head = self.stream.read_until(b"\r\n\r\n", 65536).decode("latin-1")
        lines = head.split("\r\n")
        parts = lines[0].split(" ")
        method, path, version = (parts + ["", "", ""])[:3]
        headers = []
        for line in lines[1:]:
            if not line:
                continue
            k, _, v = line.partition(":")
            headers.append([k.strip(), v.strip()])
        hmap = {k.lower(): v for k, v in headers}
        if "chunked" in hmap.get("transfer-encoding", "").lower():
            body = bytearray()
            while True:
                size_line = self.stream.read_until(b"\r\n", 1024).decode("latin-1")
                size = int(size_line.split(";")[0].strip() or "0", 16)
                if size == 0:
                    self.stream.read_until(b"\r\n", 65536)
                    break
                body += self.stream.read(size)
                self.stream.read(2)
            body = bytes(body)
        else:
            body = self.stream.read(int(hmap.get("content-length", "0") or 0))
        info = {"method": method, "path": path, "version": version, "headers": headers}
        cfg = self.scenario.per_connection("http", self.idx)
        keep_alive = version == "HTTP/1.1" and hmap.get("connection", "").lower() != "close"
        problem = None
        want_path = cfg.get("path")
        if want_path is not None and path != want_path:
            problem = (404, "no such path")
        auth = hmap.get("authorization", "")
        if problem is None and cfg.get("bearer") is not None and auth != "Bearer " + cfg["bearer"]:
            problem = (int(cfg.get("unauthorized_status", 401)), "bearer token rejected")
        if problem is None and cfg.get("basic") is not None:
            want = base64.b64encode(("%s:%s" % (cfg["basic"].get("user", ""),
                                                cfg["basic"].get("password", ""))).encode()).decode()
            if auth != "Basic " + want:
                problem = (int(cfg.get("unauthorized_status", 401)), "basic credentials rejected")
        if problem is not None:
            entry = {"method": None, "http": info, "rejected": problem[1], "http_status": problem[0]}
            try:
                entry["method"] = TBinaryProtocol.TBinaryProtocol(
                    TTransport.TMemoryBuffer(body)).readMessageBegin()[0]
            except Exception:
                pass
            self.record(entry)
            text = ("%d %s\n" % (problem[0], problem[1])).encode()
            self.sock.sendall(("HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n"
                               % (problem[0], _http_reason(problem[0]), len(text))).encode() + text)
            if not keep_alive:
                raise Closed()
            return
        self.handle(body, info)
        if not keep_alive:
            raise Closed()

    # ---- one call ---------------------------------------------------------------

    def handle(self, payload, http_info, call=None):
        entry = {"bytes": len(payload), "strict": bool(payload[:1]) and bool(payload[0] & 0x80)}
        if http_info is not None:
            entry["http"] = http_info
        try:
            if call is None:
                call = decode_call(TBinaryProtocol.TBinaryProtocol(TTransport.TMemoryBuffer(payload)))
        except Exception as e:
            entry.update({"method": None, "error": "undecodable request: %s" % e, "raw_hex": payload.hex()})
            self.record(entry)
            if self.transport == "http":
                self.send_http_reply(b"undecodable request\n", {"http": {"status": 400}}, None)
                return
            raise Closed()
        name, mtype, seqid, req = call
        desc, source = self.scenario.next_reply(name, req)
        entry.update({"method": name, "seqid": seqid, "msg_type": mtype, "reply": source,
                      "fields": to_json(req) if req is not None else None})
        if name == "OpenSession" and req is not None:
            conf = req.configuration or {}
            entry["configuration"] = dict(conf)
            entry["configuration_order"] = list(conf.keys())
        self.record(entry)
        if desc.get("delay_ms"):
            time.sleep(desc["delay_ms"] / 1000.0)
        msg = self.reply_message(name, seqid, req, desc)
        self.send_reply(msg, desc, http_info)

    def reply_message(self, name, seqid, req, desc):
        if "_raw" in desc:
            msg = desc["_raw"]
            return patch_seqid(msg, seqid) if desc.get("patch_seqid", True) else msg
        if "exception" in desc:
            e = desc["exception"] or {}
            exc = TApplicationException(int(e.get("type", TApplicationException.INTERNAL_ERROR)),
                                        e.get("message"))
            mtype = TMessageType.REPLY if e.get("as_reply") else TMessageType.EXCEPTION
            return encode_message(name, mtype, seqid, exc)
        result_cls = getattr(S, name + "_result", None)
        if result_cls is None:
            exc = TApplicationException(TApplicationException.UNKNOWN_METHOD, "Invalid method name: '%s'" % name)
            return encode_message(name, TMessageType.EXCEPTION, seqid, exc)
        auth = self.scenario.doc.get("auth") or {}
        if name == "OpenSession" and auth.get("check_open_session") and req is not None:
            if req.username != auth.get("user") or req.password != auth.get("password"):
                desc = dict(desc, error={"message": "Error validating the login", "sqlState": "08S01"})
        # Replies that depend only on their entry are encoded once (large Arrow
        # and row replies are then served from memory on every later call).
        cacheable = name in ("FetchResults", "GetResultSetMetadata") and desc
        if cacheable and "_encoded" in desc:
            return patch_seqid(desc["_encoded"], seqid)
        success = self.scenario.build_result(name, req, desc)
        msg = encode_message(name, TMessageType.REPLY, seqid, result_cls(success=success))
        if cacheable:
            desc["_encoded"] = msg
        return msg

    def _fault(self, desc):
        f = desc.get("fault")
        if f is None:
            return {}
        if isinstance(f, str):
            return {"type": f}
        return f

    def send_reply(self, msg, desc, http_info):
        fault = self._fault(desc)
        kind = fault.get("type")
        if kind == "drop":
            raise Closed()
        if kind == "hang":
            hold = fault.get("hold_ms")
            if hold is not None:
                time.sleep(hold / 1000.0)
            else:
                while not self.stream.at_eof():
                    self.stream.buf.clear()
            raise Closed()
        if self.transport == "http":
            self.send_http_reply(msg, desc, fault)
            return
        if "_wire" in desc:
            wire = desc["_wire"]
        elif self.transport == "unframed":
            wire = msg
        else:
            length = len(msg)
            if "frame_length" in fault:
                length = int(fault["frame_length"])
            length += int(fault.get("frame_length_delta", 0))
            wire = b"\0\0\0\0" * int(desc.get("zero_frames_before", 0)) + struct.pack(">I", length & 0xFFFFFFFF) + msg
        self._send(wire, fault, desc)

    def _send(self, wire, fault, desc):
        if "drop_after" in fault:
            self.sock.sendall(wire[: int(fault["drop_after"])])
            raise Closed()
        if fault.get("rate_bps"):
            # A per-connection bandwidth cap, as on the object server.
            rate, step, t0 = float(fault["rate_bps"]), 65536, time.monotonic()
            for off in range(0, len(wire), step):
                self.sock.sendall(wire[off: off + step])
                ahead = t0 + (off + step) / rate - time.monotonic()
                if ahead > 0:
                    time.sleep(ahead)
        elif fault.get("drip_bytes"):
            step = int(fault["drip_bytes"])
            for off in range(0, len(wire), step):
                self.sock.sendall(wire[off: off + step])
                time.sleep(fault.get("drip_ms", 10) / 1000.0)
        else:
            self.sock.sendall(wire)
        if fault.get("type") in ("oversize", "truncate") or desc.get("close_after"):
            raise Closed()

    def send_http_reply(self, msg, desc, fault):
        fault = fault or {}
        h = dict(self.scenario.per_connection("http", self.idx))
        h.update(desc.get("http") or {})
        status = int(h.get("status", 200))
        body = msg
        if "body" in h:
            body = h["body"].encode("utf-8")
        elif "body_hex" in h:
            body = bytes.fromhex(h["body_hex"])
        headers = [("Content-Type", h.get("content_type", "application/x-thrift"))]
        chunked = bool(h.get("chunked"))
        if chunked:
            headers.append(("Transfer-Encoding", "chunked"))
        elif not h.get("no_length"):
            headers.append(("Content-Length", str(h.get("content_length", len(body)))))
        close = bool(h.get("close") or h.get("no_length") or desc.get("close_after"))
        headers.append(("Connection", "close" if close else "keep-alive"))
        for k, v in (h.get("headers") or {}).items():
            headers.append((k, str(v)))
        if h.get("header_case") == "lower":
            headers = [(k.lower(), v) for k, v in headers]
        head = "HTTP/1.1 %d %s\r\n" % (status, h.get("reason", _http_reason(status)))
        head += "".join("%s: %s\r\n" % kv for kv in headers) + "\r\n"
        if chunked:
            step = int(h.get("chunk_size", 8192)) or 1
            ext = h.get("chunk_ext", "")
            out = bytearray()
            for off in range(0, len(body), step):
                piece = body[off: off + step]
                out += ("%x%s\r\n" % (len(piece), ext)).encode() + piece + b"\r\n"
            out += b"0\r\n\r\n"
            body = bytes(out)
        wire = desc.get("_wire", head.encode("latin-1") + body)
        self._send(wire, fault, desc)
        if close:
            raise Closed()


class ProxyConnection(Connection):
    """Forwards every exchange to the real server and keeps the raw replies."""

    def run(self):
        host, _, port = self.server.capture.rpartition(":")
        try:
            self.up = socket.create_connection((host, int(port)), timeout=600)
            self.up_stream = Stream(self.up)
            if self.transport == "sasl":
                self.proxy_sasl()
            while True:
                if self.transport == "http":
                    self.proxy_http()
                elif self.transport == "unframed":
                    self.proxy_unframed()
                else:
                    self.proxy_framed()
        except (Closed, ConnectionError, OSError):
            pass
        except Exception:
            log("capture connection %d failed:\n%s" % (self.idx, traceback.format_exc()))
        finally:
            for s in (self.sock, getattr(self, "up", None)):
                if s is not None:
                    try:
                        s.close()
                    except OSError:
                        pass

    def proxy_sasl(self):
        for _ in range(2):
            status, payload = self.read_sasl()
            self.up.sendall(struct.pack(">BI", status, len(payload)) + payload)
        while True:
            status, length = struct.unpack(">BI", self.up_stream.read(5))
            payload = self.up_stream.read(length)
            self.sock.sendall(struct.pack(">BI", status, length) + payload)
            if status == SASL_COMPLETE:
                return
            if status != SASL_OK:
                raise Closed()
            st, p = self.read_sasl()
            self.up.sendall(struct.pack(">BI", st, len(p)) + p)

    def keep(self, request, reply):
        try:
            name, _, seqid, req = decode_call(TBinaryProtocol.TBinaryProtocol(TTransport.TMemoryBuffer(request)))
        except Exception:
            name, seqid, req = None, None, None
        self.record({"method": name, "seqid": seqid, "fields": to_json(req), "reply": "captured",
                     "reply_bytes": len(reply)})
        with self.server.capture_lock, open(self.server.capture_out, "a") as f:
            f.write(json.dumps({"method": name, "raw_base64": base64.b64encode(reply).decode()}) + "\n")

    def proxy_framed(self):
        (length,) = struct.unpack(">I", self.stream.read(4))
        request = self.stream.read(length)
        self.up.sendall(struct.pack(">I", length) + request)
        (rlen,) = struct.unpack(">I", self.up_stream.read(4))
        reply = self.up_stream.read(rlen)
        self.keep(request, reply)
        self.sock.sendall(struct.pack(">I", rlen) + reply)

    @staticmethod
    def _read_message(stream):
        """Reads one unframed Thrift message and returns its bytes."""
        stream.captured = bytearray()
        iprot = SkippingProtocol(StreamTransport(stream))
        iprot.readMessageBegin()
        iprot.skip(TType.STRUCT)
        iprot.readMessageEnd()
        out = bytes(stream.captured)
        stream.captured = None
        return out

    def proxy_unframed(self):
        if self.stream.at_eof():
            raise Closed()
        request = self._read_message(self.stream)
        self.up.sendall(request)
        reply = self._read_message(self.up_stream)
        self.keep(request, reply)
        self.sock.sendall(reply)

    def proxy_http(self):
        if self.stream.at_eof():
            raise Closed()
        head = self.stream.read_until(b"\r\n\r\n", 65536)
        hmap = {}
        for line in head.decode("latin-1").split("\r\n")[1:]:
            k, _, v = line.partition(":")
            hmap[k.strip().lower()] = v.strip()
        request = self.stream.read(int(hmap.get("content-length", "0") or 0))
        self.up.sendall(head + request)
        rhead = self.up_stream.read_until(b"\r\n\r\n", 65536)
        rmap = {}
        for line in rhead.decode("latin-1").split("\r\n")[1:]:
            k, _, v = line.partition(":")
            rmap[k.strip().lower()] = v.strip()
        if "chunked" in rmap.get("transfer-encoding", "").lower():
            body = bytearray()
            while True:
                size = int(self.up_stream.read_until(b"\r\n", 1024).split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    self.up_stream.read_until(b"\r\n", 65536)
                    break
                body += self.up_stream.read(size)
                self.up_stream.read(2)
            body = bytes(body)
            lines = [ln for ln in rhead.decode("latin-1").split("\r\n")
                     if ln and not ln.lower().startswith("transfer-encoding")]
            rhead = ("\r\n".join(lines) + "\r\nContent-Length: %d\r\n\r\n" % len(body)).encode("latin-1")
        else:
            body = self.up_stream.read(int(rmap.get("content-length", "0") or 0))
        self.keep(request, body)
        self.sock.sendall(rhead + body)


def write_atomic(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.rename(tmp, path)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--scenario", help="scenario JSON file")
    ap.add_argument("--transport", default="framed", choices=["framed", "unframed", "sasl", "http"])
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file")
    ap.add_argument("--record", help="JSON-lines file receiving every request")
    ap.add_argument("--info-file", help="JSON file with the ports, object URL base and CA certificate")
    ap.add_argument("--capture", metavar="HOST:PORT", help="forward to this real server and capture replies")
    ap.add_argument("--capture-out", help="JSON-lines file of captured replies (script entries)")
    ap.add_argument("--tls-cert", help="serve TLS with this PEM certificate (chain) ...")
    ap.add_argument("--tls-key", help="... and this PEM key")
    ap.add_argument("--tls-client-ca", help="demand a client certificate signed by a CA of this PEM file")
    ap.add_argument("--tls-max-version", choices=["1.1", "1.2", "1.3"], help="highest TLS version served")
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))

    doc = {}
    base_dir = os.getcwd()
    if args.scenario:
        with open(args.scenario) as f:
            doc = json.load(f)
        base_dir = os.path.dirname(os.path.abspath(args.scenario))
    if args.capture and not args.capture_out:
        ap.error("--capture needs --capture-out")
    if not args.capture and not args.scenario:
        ap.error("--scenario is required")
    record = Recorder(args.record)
    scen = sc.Scenario(doc, base_dir)
    info = {"pid": os.getpid(), "transport": args.transport}
    if doc.get("objects") is not None:
        objects = objserver.ObjectServer(doc["objects"], scen.schema, record)
        if args.tls_cert and objects.tls:
            # One certificate for both servers, as from one deployment's CA.
            objects.cert, objects.key = args.tls_cert, args.tls_key
        info["object_port"] = objects.start(0)
        info["objects_base"] = objects.base_url
        info["ca_cert"] = objects.cert
        scen.objects_base = objects.base_url
        scen.object_sizes = objects.sizes
    tls = None
    if args.tls_cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.tls_cert, args.tls_key)
        if args.tls_client_ca:
            tls.verify_mode = ssl.CERT_REQUIRED
            tls.load_verify_locations(args.tls_client_ca)
        if args.tls_max_version == "1.1":
            # An old server: TLS 1.1 at most (allowed at security level 0).
            tls.set_ciphers("DEFAULT:@SECLEVEL=0")
            tls.minimum_version = ssl.TLSVersion.TLSv1_1
            tls.maximum_version = ssl.TLSVersion.TLSv1_1
        elif args.tls_max_version:
            tls.maximum_version = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}[args.tls_max_version]
        info["tls"] = True
    server = Server(scen, args.transport, record, args.capture, args.capture_out, tls)
    port = server.listen(args.port)
    info["port"] = port
    if args.info_file:
        write_atomic(args.info_file, json.dumps(info) + "\n")
    if args.port_file:
        write_atomic(args.port_file, "%d\n" % port)
    log("listening on 127.0.0.1:%d (%s)" % (port, args.transport))
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
