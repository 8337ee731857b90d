"""Objects in Azurite (scripts/azurite-server) and signed links to them.

    store = AzuriteStore.from_state()          # reads <state>/azurite/azurite.json
    url = store.put("container", "r/0.arrow", data, expires_in=600)

put uploads with azure-storage-blob and returns a SAS URL (read permission,
real expiry). Run alone, it reads a JSON request on stdin, uploads the
objects and prints their links as one JSON object {name: url}:
    {"container": "c1", "expires_in": 600,
     "objects": {"r/0": {"arrow": {...arrowgen desc...}, "expires_in": -60},
                 "r/1": {"body": "text"}, "r/2": {"body_hex": "00ff"}},
     "schema": [...default arrowgen schema...]}
An object's own "expires_in" overrides the request's (negative: expired).
"""

import argparse
import datetime
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import hs2types  # noqa: E402


class AzuriteStore:
    def __init__(self, info):
        from azure.storage.blob import BlobServiceClient

        self.info = info
        self.ca_cert = info["ca_cert"]
        self.endpoint = info["blob_endpoint"]
        self.account = info["account"]
        with open(info["key_file"]) as f:
            self.key = f.read().strip()
        self.client = BlobServiceClient(account_url=self.endpoint, credential={
            "account_name": self.account, "account_key": self.key}, connection_verify=self.ca_cert)
        self.containers = set()

    @classmethod
    def from_state(cls):
        base = os.environ.get("ZYL_TEST_STATE_DIR") or os.path.join(hs2types.REPO, ".test-state")
        path = os.path.join(base, "azurite", "azurite.json")
        if not os.path.isfile(path):
            raise RuntimeError("Azurite is not running (no %s); run scripts/azurite-server start" % path)
        with open(path) as f:
            return cls(json.load(f))

    def container(self, name):
        if name not in self.containers:
            c = self.client.get_container_client(name)
            if not c.exists():
                c.create_container()
            self.containers.add(name)
        return self.client.get_container_client(name)

    def put(self, container, name, data, expires_in=600):
        self.container(container).upload_blob(name, data, overwrite=True)
        return self.sign(container, name, expires_in)

    def sign(self, container, name, expires_in=600):
        """A read SAS URL that expires expires_in seconds from now (negative: already expired)."""
        from azure.storage.blob import BlobSasPermissions, generate_blob_sas

        now = datetime.datetime.now(datetime.timezone.utc)
        sas = generate_blob_sas(self.account, container, name, account_key=self.key,
                                permission=BlobSasPermissions(read=True),
                                start=now - datetime.timedelta(minutes=5),
                                expiry=now + datetime.timedelta(seconds=expires_in))
        return "%s/%s/%s?%s" % (self.endpoint, container, name, sas)


def body_of(item, default_schema):
    if "arrow" in item:
        import arrowgen

        return arrowgen.build_object(item["arrow"], default_schema)
    if "body_hex" in item:
        return bytes.fromhex(item["body_hex"])
    return item.get("body", "").encode("utf-8")


def main():
    argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter).parse_args()
    req = json.load(sys.stdin)
    store = AzuriteStore.from_state()
    default_schema = req.get("schema")
    out = {}
    for name, item in req["objects"].items():
        expires = int(item.get("expires_in", req.get("expires_in", 600)))
        out[name] = store.put(req["container"], name, body_of(item, default_schema), expires)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
