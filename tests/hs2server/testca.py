"""A test CA and the certificates the TLS tests need, made with openssl.

  testca.py OUTDIR

writes into OUTDIR (made when missing; nothing is ever committed):

  ca.pem, ca.key             the test CA
  server.pem, server.key     for 127.0.0.1 and localhost, signed by the CA
  expired.pem, expired.key   the same names, valid in 2020 only
  otherhost.pem, otherhost.key  for other.invalid only
  selfsigned.pem, selfsigned.key  127.0.0.1 and localhost, signed by itself
  client.pem, client.key     a client certificate signed by the CA
  client-enc.key             client.key under the passphrase in client-enc.pass
  rogue-ca.pem, rogue-client.pem, rogue-client.key  a client certificate of
                             another CA (one the server does not trust)
  cadir/                     ca.pem as a directory of hashed certificates

Keys are EC P-256 (fast to make). Run again on the same directory, it leaves
what is there.
"""

import os
import shutil
import subprocess
import sys
import tempfile

PASSPHRASE = "tls-key-passphrase"

CA_CONF = """
[ca]
default_ca = ca_default
[ca_default]
dir = {dir}
database = {dir}/index.txt
new_certs_dir = {dir}/issued
serial = {dir}/serial
default_md = sha256
policy = any
copy_extensions = none
unique_subject = no
[any]
commonName = supplied
"""


def run(*args, cwd=None):
    p = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True)
    if p.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (args[0], p.stderr))


def key(path):
    run("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path)


def self_signed(work, name, cn, ext):
    key(os.path.join(work, name + ".key"))
    run("req", "-x509", "-new", "-key", name + ".key", "-subj", "/CN=" + cn, "-days", "3650",
        "-addext", ext, "-out", name + ".pem", cwd=work)


def issue(work, ca, name, cn, ext_lines, start=None, end=None):
    """Signs a new key's certificate with the CA named ca (ca.pem / ca.key)."""
    key(os.path.join(work, name + ".key"))
    run("req", "-new", "-key", name + ".key", "-subj", "/CN=" + cn, "-out", name + ".csr", cwd=work)
    cadir = os.path.join(work, ca + "-db")
    if not os.path.isdir(cadir):
        os.makedirs(os.path.join(cadir, "issued"))
        open(os.path.join(cadir, "index.txt"), "w").close()
        with open(os.path.join(cadir, "serial"), "w") as f:
            f.write("1000\n")
        with open(os.path.join(cadir, "ca.cnf"), "w") as f:
            f.write(CA_CONF.format(dir=cadir))
    with open(os.path.join(work, name + ".ext"), "w") as f:
        f.write("\n".join(ext_lines) + "\n")
    dates = ["-startdate", start, "-enddate", end] if start else ["-days", "3650"]
    run("ca", "-batch", "-notext", "-config", os.path.join(cadir, "ca.cnf"), "-cert", ca + ".pem",
        "-keyfile", ca + ".key", "-in", name + ".csr", "-out", name + ".pem", "-extfile", name + ".ext",
        *dates, cwd=work)


def make(out):
    if os.path.isfile(os.path.join(out, "done")):
        return out
    os.makedirs(os.path.dirname(os.path.abspath(out)) or ".", exist_ok=True)
    work = tempfile.mkdtemp(prefix="testca-", dir=os.path.dirname(os.path.abspath(out)))
    try:
        server_ext = ["basicConstraints=CA:FALSE", "keyUsage=digitalSignature",
                      "extendedKeyUsage=serverAuth", "subjectAltName=IP:127.0.0.1,DNS:localhost"]
        client_ext = ["basicConstraints=CA:FALSE", "keyUsage=digitalSignature", "extendedKeyUsage=clientAuth"]
        ca_ext = "basicConstraints=critical,CA:TRUE"
        self_signed(work, "ca", "Test CA", ca_ext)
        self_signed(work, "rogue-ca", "Rogue Test CA", ca_ext)
        issue(work, "ca", "server", "127.0.0.1", server_ext)
        issue(work, "ca", "expired", "127.0.0.1", server_ext, "20200101000000Z", "20210101000000Z")
        issue(work, "ca", "otherhost", "other.invalid",
              server_ext[:3] + ["subjectAltName=DNS:other.invalid"])
        self_signed(work, "selfsigned", "127.0.0.1", "subjectAltName=IP:127.0.0.1,DNS:localhost")
        issue(work, "ca", "client", "tls-client", client_ext)
        issue(work, "rogue-ca", "rogue-client", "tls-client", client_ext)
        run("pkey", "-in", "client.key", "-aes256", "-passout", "pass:" + PASSPHRASE, "-out",
            "client-enc.key", cwd=work)
        with open(os.path.join(work, "client-enc.pass"), "w") as f:
            f.write(PASSPHRASE)
        os.makedirs(os.path.join(work, "cadir"))
        shutil.copy(os.path.join(work, "ca.pem"), os.path.join(work, "cadir", "ca.pem"))
        run("rehash", os.path.join(work, "cadir"))
        for name in os.listdir(work):
            if name.endswith((".csr", ".ext")) or name.endswith("-db"):
                p = os.path.join(work, name)
                shutil.rmtree(p) if os.path.isdir(p) else os.remove(p)
        open(os.path.join(work, "done"), "w").close()
        if os.path.isdir(out):
            shutil.rmtree(out)
        os.rename(work, out)
    finally:
        if os.path.isdir(work):
            shutil.rmtree(work, ignore_errors=True)
    return out


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    print(make(sys.argv[1]))
