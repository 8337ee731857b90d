"""The tests' own certificate authority and the certificates the TLS test
servers and clients use, made at first use under <state dir>/tls-ca
(default <repo>/.test-state/tls-ca; never committed).

    ca = tls_ca.ensure()         # a TestCA with the paths below
    ca.ca_cert                   # PEM of the CA every test trusts

Files (keys and passwords 0600, the folder 0700):

  ca.pem, ca.key                the CA ("ZYL test CA")
  ca-dir/<hash>.0               ca.pem under its OpenSSL subject hash (a
                                directory of hashed certificates)
  other-ca.pem                  a second CA that signed none of these
  server.pem, server.key        valid now, for IP 127.0.0.1 and DNS localhost
  expired.pem, expired.key      the same names, expired yesterday
  notyet.pem, notyet.key        the same names, valid from 30 days on
  otherhost.pem, otherhost.key  valid now, for DNS other-host.zyl.invalid only
  client.pem, client.key        a client certificate (CN zyl_tls_client)
  client-encrypted.key          the same key, encrypted with the passphrase
                                in client-key.pass
  <server kind>.p12             PKCS#12 key stores of the server
                                certificates for Java servers, with the password
                                in keystore.pass

Run alone it makes the files if needed and prints the TestCA as JSON.
"""
from __future__ import annotations

import dataclasses
import datetime
import json
import os
import secrets
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sparkenv as env  # noqa: E402

# Bumped whenever the set of files or their contents change: an older folder
# is made again.
LAYOUT = "4"

SERVER_KINDS = ("server", "expired", "notyet", "otherhost")
SERVER_NAMES = {"server": ("127.0.0.1", "localhost"),
                "expired": ("127.0.0.1", "localhost"),
                "notyet": ("127.0.0.1", "localhost"),
                "otherhost": ("other-host.zyl.invalid",)}
CLIENT_CN = "zyl_tls_client"


@dataclasses.dataclass(frozen=True)
class TestCA:
    dir: str
    ca_cert: str
    ca_dir: str
    other_ca_cert: str
    client_cert: str
    client_key: str
    client_key_encrypted: str
    client_key_password: str
    keystore_password: str

    __test__ = False  # not a pytest test class

    def cert(self, kind: str) -> str:
        return os.path.join(self.dir, f"{kind}.pem")

    def key(self, kind: str) -> str:
        return os.path.join(self.dir, f"{kind}.key")

    def keystore(self, kind: str) -> str:
        return os.path.join(self.dir, f"{kind}.p12")

    def names(self, kind: str) -> tuple[str, ...]:
        return SERVER_NAMES[kind]

    def as_json(self) -> dict:
        d = dataclasses.asdict(self)
        d.pop("client_key_password")
        d.pop("keystore_password")
        d["servers"] = {k: {"cert": self.cert(k), "key": self.key(k), "keystore": self.keystore(k),
                            "names": list(SERVER_NAMES[k])} for k in SERVER_KINDS}
        return d


def ca_dir_path() -> str:
    return os.path.join(env.state_dir(), "tls-ca")


def _write_private(path: str, data: bytes) -> None:
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def _write(path: str, data: bytes) -> None:
    with open(path, "wb") as f:
        f.write(data)


def _make(out: str) -> None:
    import ipaddress  # noqa: PLC0415

    from cryptography import x509  # noqa: PLC0415
    from cryptography.hazmat.primitives import hashes, serialization  # noqa: PLC0415
    from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: PLC0415
    from cryptography.hazmat.primitives.serialization import pkcs12  # noqa: PLC0415
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID  # noqa: PLC0415

    now = datetime.datetime.now(datetime.timezone.utc)
    day = datetime.timedelta(days=1)

    def new_key():
        return rsa.generate_private_key(public_exponent=65537, key_size=2048)

    def pem_key(key, password: bytes | None = None) -> bytes:
        enc = (serialization.BestAvailableEncryption(password) if password
               else serialization.NoEncryption())
        return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, enc)

    def pem_cert(cert) -> bytes:
        return cert.public_bytes(serialization.Encoding.PEM)

    def name(cn: str):
        return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "ZYL tests"),
                          x509.NameAttribute(NameOID.COMMON_NAME, cn)])

    def make_ca(cn: str):
        key = new_key()
        cert = (x509.CertificateBuilder().subject_name(name(cn)).issuer_name(name(cn))
                .public_key(key.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(now - day).not_valid_after(now + 3650 * day)
                .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False,
                                             key_encipherment=False, data_encipherment=False,
                                             key_agreement=False, key_cert_sign=True, crl_sign=True,
                                             encipher_only=False, decipher_only=False), critical=True)
                .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
                .sign(key, hashes.SHA256()))
        return key, cert

    ca_key, ca_cert = make_ca("ZYL test CA")
    _, other_ca = make_ca("ZYL other test CA")

    def issue(cn: str, names: tuple[str, ...], not_before, not_after, usage):
        key = new_key()
        b = (x509.CertificateBuilder().subject_name(name(cn)).issuer_name(ca_cert.subject)
             .public_key(key.public_key()).serial_number(x509.random_serial_number())
             .not_valid_before(not_before).not_valid_after(not_after)
             .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
             .add_extension(x509.ExtendedKeyUsage([usage]), critical=False)
             .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                            critical=False))
        if names:
            alt = []
            for n in names:
                try:
                    alt.append(x509.IPAddress(ipaddress.ip_address(n)))
                except ValueError:
                    alt.append(x509.DNSName(n))
            b = b.add_extension(x509.SubjectAlternativeName(alt), critical=False)
        return key, b.sign(ca_key, hashes.SHA256())

    _write(os.path.join(out, "ca.pem"), pem_cert(ca_cert))
    _write_private(os.path.join(out, "ca.key"), pem_key(ca_key))
    _write(os.path.join(out, "other-ca.pem"), pem_cert(other_ca))

    keystore_password = secrets.token_hex(12)
    _write_private(os.path.join(out, "keystore.pass"), keystore_password.encode() + b"\n")
    validity = {"server": (now - day, now + 3650 * day),
                "expired": (now - 30 * day, now - day),
                "notyet": (now + 30 * day, now + 3650 * day),
                "otherhost": (now - day, now + 3650 * day)}
    for kind in SERVER_KINDS:
        names = SERVER_NAMES[kind]
        key, cert = issue(names[0], names, *validity[kind], ExtendedKeyUsageOID.SERVER_AUTH)
        _write(os.path.join(out, f"{kind}.pem"), pem_cert(cert))
        _write_private(os.path.join(out, f"{kind}.key"), pem_key(key))
        _write_private(os.path.join(out, f"{kind}.p12"), pkcs12.serialize_key_and_certificates(
            kind.encode(), key, cert, [ca_cert], serialization.BestAvailableEncryption(keystore_password.encode())))

    key, cert = issue(CLIENT_CN, (), now - day, now + 3650 * day, ExtendedKeyUsageOID.CLIENT_AUTH)
    client_password = secrets.token_hex(12)
    _write(os.path.join(out, "client.pem"), pem_cert(cert))
    _write_private(os.path.join(out, "client.key"), pem_key(key))
    _write_private(os.path.join(out, "client-encrypted.key"), pem_key(key, client_password.encode()))
    _write_private(os.path.join(out, "client-key.pass"), client_password.encode() + b"\n")

    # A directory of hashed certificates, as c_rehash lays it out.
    h = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", os.path.join(out, "ca.pem")],
                       capture_output=True, text=True, check=True).stdout.strip()
    os.makedirs(os.path.join(out, "ca-dir"))
    shutil.copy(os.path.join(out, "ca.pem"), os.path.join(out, "ca-dir", f"{h}.0"))


def _read(path: str) -> str:
    with open(path, encoding="utf-8") as f:
        return f.read().strip()


def _load(d: str) -> TestCA:
    return TestCA(dir=d, ca_cert=os.path.join(d, "ca.pem"), ca_dir=os.path.join(d, "ca-dir"),
                  other_ca_cert=os.path.join(d, "other-ca.pem"),
                  client_cert=os.path.join(d, "client.pem"), client_key=os.path.join(d, "client.key"),
                  client_key_encrypted=os.path.join(d, "client-encrypted.key"),
                  client_key_password=_read(os.path.join(d, "client-key.pass")),
                  keystore_password=_read(os.path.join(d, "keystore.pass")))


def _current(d: str) -> bool:
    """The folder holds a complete set of this layout whose valid
    certificates stay valid for a while yet."""
    try:
        with open(os.path.join(d, ".complete"), encoding="utf-8") as f:
            mark = json.load(f)
    except (OSError, ValueError):
        return False
    return mark.get("layout") == LAYOUT and mark.get("valid_until", 0) > datetime.datetime.now().timestamp() + 86400


def ensure() -> TestCA:
    """Makes the CA and certificates if they are missing, and returns them.
    Safe to call from several processes at once."""
    d = ca_dir_path()
    if _current(d):
        return _load(d)
    # The state folder keeps its usual mode (squid, which works as its own
    # user, has its files below it); only this CA's folder is private.
    os.makedirs(env.state_dir(), exist_ok=True)
    with env.file_lock(d + ".lock"):
        if not _current(d):
            tmp = d + ".tmp"
            shutil.rmtree(tmp, ignore_errors=True)
            env.ensure_private_dir(tmp)
            _make(tmp)
            valid_until = (datetime.datetime.now() + datetime.timedelta(days=3000)).timestamp()
            with open(os.path.join(tmp, ".complete"), "w", encoding="utf-8") as f:
                json.dump({"layout": LAYOUT, "valid_until": valid_until}, f)
            shutil.rmtree(d, ignore_errors=True)
            os.replace(tmp, d)
    return _load(d)


def main() -> int:
    print(json.dumps(ensure().as_json(), indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
