"""Small relays of the tests' own between the driver and a real server, on
127.0.0.1 (each on a port of its own, chosen free):

  CuttingRelay    passes bytes through untouched until the server has sent
                  cut_after bytes on one connection, then cuts that
                  connection: "fin" closes both sides at once (mid TLS record),
                  "record" closes them at the end of a TLS record (what a peer
                  that closes without close_notify looks like), "rst" resets
                  them. Later connections pass untouched.
  RecordingRelay  terminates TLS with a certificate of the tests' CA, records
                  the head of every HTTP request it passes on (over TLS) to the
                  server, and passes the replies back unchanged.
  TLSFront        terminates TLS the same way in front of a server without
                  TLS (the scriptable HiveServer2 server, the plain Spark
                  Thrift Server), with a certificate or TLS versions the
                  test chooses.
"""
from __future__ import annotations

import socket
import ssl
import struct
import threading


class _Relay:
    def __init__(self, upstream: tuple[str, int]):
        self.upstream = upstream
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.connections = 0
        self.lock = threading.Lock()
        self.sockets: list[socket.socket] = []
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self) -> None:
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                n = self.connections
                self.connections += 1
                self.sockets.append(client)
            threading.Thread(target=self._serve, args=(n, client), daemon=True).start()

    def _serve(self, n: int, client: socket.socket) -> None:
        raise NotImplementedError

    def _track(self, s: socket.socket) -> socket.socket:
        with self.lock:
            self.sockets.append(s)
        return s

    def close(self) -> None:
        self.closed = True
        self.listener.close()
        with self.lock:
            for s in self.sockets:
                try:
                    s.close()
                except OSError:
                    pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _serve_both(client, server, on_client, on_server) -> None:
    """Passes each side's bytes to its callback, both directions from this
    one thread: an SSL socket must not be read in one thread while another
    writes to it (OpenSSL's objects are not thread-safe).

    The sockets are read without blocking. A readable TLS socket may carry
    only a record without application data (a TLS 1.3 server sends its
    session tickets after the handshake): a blocking read would then wait
    for data the peer sends only after this relay forwarded the other
    side's request, a deadlock. And a TLS socket can hold decrypted bytes
    select does not see, hence the pending() checks. Writes block (the
    callbacks use send below)."""
    import select  # noqa: PLC0415

    def ready(s) -> bool:
        return isinstance(s, ssl.SSLSocket) and s.pending() > 0

    def read(s) -> bytes | None:
        try:
            return s.recv(65536)
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
            return None

    try:
        for s in (client, server):
            s.setblocking(False)
        while True:
            readable = [s for s in (client, server) if ready(s)]
            if not readable:
                readable, _, _ = select.select([client, server], [], [])
            for s, sink in ((client, on_client), (server, on_server)):
                if s in readable:
                    data = read(s)
                    if data is None:
                        continue
                    if not data:
                        raise EOFError
                    sink(data)
    except (OSError, EOFError, ValueError, ssl.SSLError):
        pass
    for s in (client, server):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            s.close()
        except OSError:
            pass


def send(s, data: bytes) -> None:
    """Writes all of data to a socket that _serve_both reads without
    blocking."""
    s.setblocking(True)
    try:
        s.sendall(data)
    finally:
        s.setblocking(False)


class CuttingRelay(_Relay):
    def __init__(self, upstream: tuple[str, int], cut_after: int, how: str = "fin"):
        assert how in ("fin", "record", "rst")
        self.cut_after = cut_after
        self.how = how
        self.cut = threading.Event()
        self.cut_at: int | None = None
        super().__init__(upstream)

    def _serve(self, n: int, client: socket.socket) -> None:
        # One thread per connection for both directions, so that a cut
        # closes sockets no other thread is blocked on (a close under a
        # blocked recv would not reach the peer until that recv ends).
        import select  # noqa: PLC0415

        try:
            server = self._track(socket.create_connection(self.upstream))
        except OSError:
            client.close()
            return
        sent = 0
        pending = b""
        try:
            while True:
                readable, _, _ = select.select([client, server], [], [])
                if client in readable:
                    data = client.recv(65536)
                    if not data:
                        break
                    server.sendall(data)
                if server not in readable:
                    continue
                data = server.recv(65536)
                if not data:
                    break
                if self.cut.is_set():
                    client.sendall(data)
                    continue
                if self.how != "record":
                    if sent + len(data) >= self.cut_after:
                        keep = self.cut_after - sent
                        client.sendall(data[:keep])
                        self._cut(client, server, sent + keep)
                        return
                    client.sendall(data)
                    sent += len(data)
                    continue
                # Whole TLS records only: 5-byte header (type, version,
                # length), then the record.
                pending += data
                while len(pending) >= 5:
                    length = struct.unpack("!H", pending[3:5])[0]
                    if len(pending) < 5 + length:
                        break
                    client.sendall(pending[:5 + length])
                    sent += 5 + length
                    pending = pending[5 + length:]
                    if sent >= self.cut_after:
                        self._cut(client, server, sent)
                        return
        except OSError:
            pass
        for s in (client, server):
            try:
                s.close()
            except OSError:
                pass

    def _cut(self, client: socket.socket, server: socket.socket, sent: int) -> None:
        self.cut_at = sent
        self.cut.set()
        for s in (client, server):
            try:
                if self.how == "rst":
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
            except OSError:
                pass


class RecordingRelay(_Relay):
    def __init__(self, upstream: tuple[str, int], cert: str, key: str, ca_cert: str):
        self.server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.server_ctx.load_cert_chain(cert, key)
        self.client_ctx = ssl.create_default_context(cafile=ca_cert)
        # requests: (connection number, method, path, [(name, value), ...])
        self.requests: list[tuple[int, str, str, list[tuple[str, str]]]] = []
        super().__init__(upstream)

    def _serve(self, n: int, raw: socket.socket) -> None:
        try:
            client = self._track(self.server_ctx.wrap_socket(raw, server_side=True))
            server = self._track(self.client_ctx.wrap_socket(socket.create_connection(self.upstream),
                                                             server_hostname=self.upstream[0]))
        except (OSError, ssl.SSLError):
            raw.close()
            return
        buf = b""

        def forward_requests() -> None:
            nonlocal buf
            while True:
                request = self._whole_request(buf)
                if request is None:
                    return
                head, length = request
                lines = head.decode("latin-1").split("\r\n")
                method, path = lines[0].split(" ")[:2]
                headers = [tuple(p.strip() for p in line.split(":", 1)) for line in lines[1:] if ":" in line]
                with self.lock:
                    self.requests.append((n, method, path, headers))
                send(server, buf[:length])
                buf = buf[length:]

        def on_client(data: bytes) -> None:
            nonlocal buf
            buf += data
            forward_requests()

        _serve_both(client, server, on_client, lambda data: send(client, data))

    @staticmethod
    def _whole_request(buf: bytes) -> tuple[bytes, int] | None:
        """The head of the first request in buf and the length of the whole
        request (head and body), once all of it is there."""
        if b"\r\n\r\n" not in buf:
            return None
        head, _ = buf.split(b"\r\n\r\n", 1)
        body = len(head) + 4
        lines = head.decode("latin-1").split("\r\n")[1:]
        headers = [tuple(p.strip().lower() for p in line.split(":", 1)) for line in lines if ":" in line]
        if any(k == "transfer-encoding" and "chunked" in v for k, v in headers):
            # Chunks up to the last (empty) one and its blank line.
            end = body
            while True:
                size_end = buf.find(b"\r\n", end)
                if size_end < 0:
                    return None
                size = int(buf[end:size_end].split(b";")[0], 16)
                end = size_end + 2 + size + 2
                if len(buf) < end:
                    return None
                if size == 0:
                    return head, end
        length = next((int(v) for k, v in headers if k == "content-length"), 0)
        if len(buf) < body + length:
            return None
        return head, body + length


class TLSFront(_Relay):
    """Terminates TLS with a certificate of the tests' CA and passes the
    bytes on in the clear to a server without TLS (the scriptable server)."""

    def __init__(self, upstream: tuple[str, int], cert: str, key: str, max_version: str | None = None):
        """max_version "TLSv1_1": a server that speaks nothing newer than
        TLS 1.1 (OpenSSL allows it only at security level 0)."""
        self.server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.server_ctx.load_cert_chain(cert, key)
        if max_version is not None:
            import warnings  # noqa: PLC0415

            self.server_ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
            with warnings.catch_warnings():
                # The old versions are the point here.
                warnings.simplefilter("ignore", DeprecationWarning)
                self.server_ctx.minimum_version = ssl.TLSVersion.TLSv1
                self.server_ctx.maximum_version = getattr(ssl.TLSVersion, max_version)
        super().__init__(upstream)

    def _serve(self, n: int, raw: socket.socket) -> None:
        try:
            client = self._track(self.server_ctx.wrap_socket(raw, server_side=True))
            server = self._track(socket.create_connection(self.upstream))
        except (OSError, ssl.SSLError):
            raw.close()
            return
        _serve_both(client, server, lambda data: send(server, data), lambda data: send(client, data))
