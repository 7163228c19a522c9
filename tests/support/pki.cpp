#include "support/pki.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

#include "support/tempdir.h"

namespace quorvex::testsupport {
namespace {

void addExt(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ex = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ex == nullptr) throw std::runtime_error("x509 extension");
  X509_add_ext(x, ex, -1);
  X509_EXTENSION_free(ex);
}

std::string pemOf(int (*write)(BIO*, void*), void* what) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), &BIO_free);
  write(b.get(), what);
  char* p = nullptr;
  long n = BIO_get_mem_data(b.get(), &p);
  return std::string(p, static_cast<std::size_t>(n));
}

enum class Kind { CA, Leaf, SelfSigned };

KeyPair make(const std::string& cn, const KeyPair* issuer, const char* sans, Kind kind) {
  static std::atomic<long> serial{1};
  KeyPair kp;
  kp.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  kp.cert.reset(X509_new(), X509_free);
  X509* x = kp.cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, kp.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signerCert = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(signerCert));
  switch (kind) {
    case Kind::CA:
      addExt(x, x, NID_basic_constraints, "critical,CA:TRUE");
      addExt(x, x, NID_key_usage, "critical,keyCertSign,cRLSign");
      break;
    case Kind::Leaf:
      addExt(x, signerCert, NID_basic_constraints, "critical,CA:FALSE");
      addExt(x, signerCert, NID_ext_key_usage, "serverAuth");
      if (sans != nullptr) addExt(x, signerCert, NID_subject_alt_name, sans);
      break;
    case Kind::SelfSigned:
      // Like `openssl req -x509`: a CA without key usage limits, so it also
      // signs the handshake.
      addExt(x, x, NID_basic_constraints, "critical,CA:TRUE");
      addExt(x, x, NID_subject_alt_name, sans);
      break;
  }
  X509_sign(x, issuer ? issuer->key.get() : kp.key.get(), EVP_sha256());

  kp.certPEM =
      pemOf([](BIO* b, void* c) { return PEM_write_bio_X509(b, static_cast<X509*>(c)); }, x);
  kp.keyPEM = pemOf(
      [](BIO* b, void* k) {
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr,
                                        nullptr);
      },
      kp.key.get());
  return kp;
}

}  // namespace

KeyPair MakeCert(const std::string& cn, const KeyPair* issuer, const char* sans) {
  return make(cn, issuer, sans, issuer == nullptr ? Kind::CA : Kind::Leaf);
}

KeyPair MakeSelfSigned(const std::string& cn, const char* sans) {
  return make(cn, nullptr, sans, Kind::SelfSigned);
}

const TestPKI& TestPKI::Get() {
  static const TestPKI pki = [] {
    TestPKI p;
    p.ca = MakeCert("quorvex test CA", nullptr);
    p.leaf = MakeCert("127.0.0.1", &p.ca, "IP:127.0.0.1");
    return p;
  }();
  return pki;
}

TestCert WriteTestCert(const TempDir& dir) {
  KeyPair kp = MakeSelfSigned("localhost", "DNS:localhost,IP:127.0.0.1");
  TestCert c{dir / "cert.pem", dir / "key.pem", kp.certPEM, kp.keyPEM};
  WriteText(c.certPath, c.certPem);
  WriteText(c.keyPath, c.keyPem);
  return c;
}

}  // namespace quorvex::testsupport
