"""Writes throw-away certificates for the HTTPS client tests into a folder.

ca.pem/ca.key       the trusted test CA
leaf.pem/leaf.key   localhost and 127.0.0.1, issued by the CA
wronghost.pem/.key  other.invalid only, issued by the CA
expired.pem/.key    localhost, issued by the CA, validity ended yesterday
rogue_ca.pem/.der   a second CA that no test trusts by default
rogue.pem/.key      localhost, issued by the rogue CA
"""
import datetime
import ipaddress
import sys
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

out = Path(sys.argv[1])
now = datetime.datetime.now(datetime.timezone.utc)


def key():
    return ec.generate_private_key(ec.SECP256R1())


def save(name, cert, k):
    (out / f"{name}.pem").write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    if k is not None:
        (out / f"{name}.key").write_bytes(k.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def make_ca(cn):
    k = key()
    cert = (x509.CertificateBuilder()
            .subject_name(name(cn)).issuer_name(name(cn))
            .public_key(k.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=30))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                         crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(k.public_key()), critical=False)
            .sign(k, hashes.SHA256()))
    return cert, k


def make_leaf(ca, ca_key, sans, before, after):
    k = key()
    cert = (x509.CertificateBuilder()
            .subject_name(name("test server")).issuer_name(ca.subject)
            .public_key(k.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(before).not_valid_after(after)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.SubjectAlternativeName(sans), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
            .sign(ca_key, hashes.SHA256()))
    return cert, k


local = [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]
valid = (now - datetime.timedelta(days=1), now + datetime.timedelta(days=7))
ca, ca_key = make_ca("Corvane Test CA")
save("ca", ca, ca_key)
save("leaf", *make_leaf(ca, ca_key, local, *valid))
save("wronghost", *make_leaf(ca, ca_key, [x509.DNSName("other.invalid")], *valid))
save("expired", *make_leaf(ca, ca_key, local, now - datetime.timedelta(days=10), now - datetime.timedelta(days=1)))
rogue, rogue_key = make_ca("Corvane Rogue CA")
save("rogue_ca", rogue, None)
(out / "rogue_ca.der").write_bytes(rogue.public_bytes(serialization.Encoding.DER))
save("rogue", *make_leaf(rogue, rogue_key, local, *valid))
