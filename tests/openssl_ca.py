"""A throwaway certificate authority made with the openssl command, for an
interpreter that trustme cannot be installed on (its cryptography has no
wheel for a free-threaded CPython 3.13). It offers the part of trustme's CA
that the tests use: cert_pem, issue_cert(name) and the issued certificate's
configure_cert, private_key_pem and cert_chain_pems."""

import pathlib
import subprocess
import tempfile


class Blob:
    def __init__(self, data):
        self.data = data

    def bytes(self):
        return self.data

    def write_to_path(self, path):
        pathlib.Path(path).write_bytes(self.data)


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


class Issued:
    def __init__(self, key, cert, ca_cert):
        self.private_key_pem = Blob(key)
        self.cert_chain_pems = [Blob(cert), Blob(ca_cert)]

    def configure_cert(self, context):
        with tempfile.TemporaryDirectory() as work:
            key, chain = pathlib.Path(work, "key.pem"), pathlib.Path(work, "chain.pem")
            key.write_bytes(self.private_key_pem.bytes())
            chain.write_bytes(b"".join(blob.bytes() for blob in self.cert_chain_pems))
            context.load_cert_chain(str(chain), str(key))


class CA:
    def __init__(self):
        self._dir = tempfile.TemporaryDirectory()
        work = self._dir.name
        # A configuration of its own: the system's adds extensions of its own
        # (OpenSSL 1.1's would add a second basicConstraints).
        pathlib.Path(work, "ca.cnf").write_text(
            "[req]\ndistinguished_name = dn\n[dn]\n[ca]\nbasicConstraints = critical,CA:TRUE\n"
            "keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n")
        openssl("req", "-x509", "-config", "ca.cnf", "-extensions", "ca", "-newkey", "ec",
                "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
                "-days", "2", "-subj", "/CN=drellin test CA", cwd=work)
        self.cert_pem = Blob(pathlib.Path(work, "ca.pem").read_bytes())
        self._issued = 0

    def issue_cert(self, name):
        work = self._dir.name
        self._issued += 1
        stem = f"leaf{self._issued}"
        kind = "IP" if name.replace(".", "").isdigit() else "DNS"  # an IPv4 address, as trustme tells
        pathlib.Path(work, f"{stem}.ext").write_text(
            f"subjectAltName={kind}:{name}\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n")
        openssl("req", "-config", "ca.cnf", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", f"{stem}.key", "-out", f"{stem}.csr", "-subj", f"/CN={name}", cwd=work)
        openssl("x509", "-req", "-in", f"{stem}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", f"{stem}.pem", "-days", "2", "-extfile", f"{stem}.ext", cwd=work)
        return Issued(pathlib.Path(work, f"{stem}.key").read_bytes(),
                      pathlib.Path(work, f"{stem}.pem").read_bytes(), self.cert_pem.bytes())
