"""Settings of TLS, proxies and headers that cannot work are refused with an
error naming the key before any network traffic (a listener of the test's
own counts the connections it gets), and no secret of them reaches the
message or the driver log."""
from __future__ import annotations

import socket
import threading

import pyodbc
import pytest

from conftest import DRIVER, log_mark, log_since

SECRET = "Secret-Passphrase-3e9d"


class CountingListener:
    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            c.close()

    def close(self):
        self.sock.close()


# name, keys (placeholders: {ca}, {client_cert}, {client_key}, {server_key},
# {encrypted_key}, {not_a_cert}), the key the message must name
CASES = [
    ("ca_missing", "SSL=1;SSLCACert=/nonexistent/zyl/ca.pem", "SSLCACert"),
    ("ca_not_a_certificate", "SSL=1;SSLCACert={not_a_cert}", "SSLCACert"),
    ("client_key_of_another_certificate", "SSL=1;SSLCACert={ca};SSLClientCert={client_cert};"
     "SSLClientKey={server_key}", "SSLClientKey"),
    ("client_key_wrong_passphrase", "SSL=1;SSLCACert={ca};SSLClientCert={client_cert};"
     "SSLClientKey={encrypted_key};SSLClientKeyPassword=" + SECRET, "SSLClientKey"),
    ("proxy_port_out_of_range", "TransportMode=https;HTTPPath=cliservice;SSLCACert={ca};ProxyHost=127.0.0.1;"
     "ProxyPort=70000;ProxyUID=u;ProxyPWD=" + SECRET, "ProxyPort"),
    ("header_without_colon", "TransportMode=https;HTTPPath=cliservice;SSLCACert={ca};"
     "HTTPHeaders={{X-Zyl-No-Colon}}", "HTTPHeaders"),
]


@pytest.mark.parametrize("name,keys,key", CASES, ids=[c[0] for c in CASES])
def test_refused_before_any_traffic(odbc_config, ca, tmp_path, name, keys, key):
    not_a_cert = tmp_path / "not-a-certificate.pem"
    not_a_cert.write_text("this is not a certificate\n")
    listener = CountingListener()
    mark = log_mark(odbc_config)
    try:
        conn_str = (f"Driver={{{DRIVER}}};Host=127.0.0.1;Port={listener.port};AuthMech=PLAIN;UID=u;PWD=p;"
                    f"LoginTimeout=10;" + keys.format(ca=ca.ca_cert, client_cert=ca.client_cert,
                                                      client_key=ca.client_key, server_key=ca.key("server"),
                                                      encrypted_key=ca.client_key_encrypted,
                                                      not_a_cert=not_a_cert))
        with pytest.raises(pyodbc.Error) as raised:
            pyodbc.connect(conn_str, autocommit=True)
        msg = raised.value.args[1]
        assert key in msg, msg
        assert SECRET not in msg
        assert listener.accepted == 0, f"{listener.accepted} connection(s) reached the server"
    finally:
        listener.close()
    assert SECRET not in log_since(odbc_config, mark), "the secret is in the driver's log or trace"
