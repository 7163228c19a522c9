#include "enrol/tlscert.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <memory>

#include "fsatomic/dir.h"
#include "fsatomic/oserror.h"
#include "fsatomic/read.h"
#include "fsatomic/write.h"

namespace quorvex::enrol {

namespace {

template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Free<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using Bn = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>>;

// The reason OpenSSL queued for the last failure, queue cleared.
base::Error sslError(std::string_view fallback) {
  unsigned long e = ERR_peek_last_error();
  std::string text(fallback);
  if (e != 0) {
    const char* r = ERR_reason_error_string(e);
    if (r != nullptr) text = r;
  }
  ERR_clear_error();
  return base::Error(text);
}

Bio memBio(const std::string& s) {
  return Bio(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
}

std::string toPEM(int (*write)(BIO*, const void*), const void* obj) {
  Bio b(BIO_new(BIO_s_mem()));
  if (!b || write(b.get(), obj) != 1) return "";
  char* p = nullptr;
  long n = BIO_get_mem_data(b.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

bool addExt(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// t plus ten calendar years; a 29 February lands on 1 March.
std::time_t plusTenYears(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  tm.tm_year += 10;
  return ::timegm(&tm);
}

base::Result<TLSIdentity> mintTLS(const std::string& dir, const std::string& keyPath,
                                  const std::string& certPath, const MintEnv& env) {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return base::Failf("enrol: generate TLS key: {}", sslError("key generation failed"));

  unsigned char serial[16];  // uniform below 2^128
  if (RAND_bytes(serial, sizeof serial) != 1) {
    return base::Failf("enrol: TLS serial entropy: {}", sslError("random source failed"));
  }
  Bn sn(BN_bin2bn(serial, sizeof serial, nullptr));

  std::string cn = env.hostname ? env.hostname() : "";
  if (cn.empty()) cn = "quorvex-node";
  std::time_t now =
      std::chrono::system_clock::to_time_t(env.now ? env.now() : std::chrono::system_clock::now());

  Cert cert(X509_new());
  bool ok = cert && sn && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            BN_to_ASN1_INTEGER(sn.get(), X509_get_serialNumber(cert.get())) != nullptr &&
            ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 3600) != nullptr &&
            ASN1_TIME_set(X509_getm_notAfter(cert.get()), plusTenYears(now)) != nullptr &&
            X509_set_pubkey(cert.get(), key.get()) == 1 &&
            X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                       0) == 1 &&
            X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) == 1 &&
            addExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") &&
            addExt(cert.get(), NID_ext_key_usage, "serverAuth") &&
            addExt(cert.get(), NID_basic_constraints, "critical,CA:TRUE") &&
            addExt(cert.get(), NID_subject_key_identifier, "hash") &&
            X509_sign(cert.get(), key.get(), EVP_sha256()) != 0;
  if (!ok) return base::Failf("enrol: self-sign TLS cert: {}", sslError("signing failed"));

  std::string keyPEM = toPEM(
      [](BIO* b, const void* k) {
        return PEM_write_bio_PKCS8PrivateKey(b, static_cast<EVP_PKEY*>(const_cast<void*>(k)),
                                             nullptr, nullptr, 0, nullptr, nullptr);
      },
      key.get());
  if (keyPEM.empty()) return base::Failf("enrol: marshal TLS key: {}", sslError("PKCS #8 failed"));
  std::string certPEM = toPEM(
      [](BIO* b, const void* c) {
        return PEM_write_bio_X509(b, static_cast<X509*>(const_cast<void*>(c)));
      },
      cert.get());
  if (certPEM.empty()) return base::Failf("enrol: self-sign TLS cert: {}", sslError("PEM failed"));

  if (auto st = fsatomic::MkdirAll(dir, 0700); !st) {
    return base::Failf("enrol: mkdir {}: {}", dir, st.error());
  }
  // Key first: a cut between the two writes leaves a torn pair that the
  // next start refuses, never a certificate whose key is lost.
  for (const auto& [path, data] : {std::pair{&keyPath, &keyPEM}, std::pair{&certPath, &certPEM}}) {
    if (auto st = fsatomic::WriteFile(*path, *data, 0600); !st) {
      return base::Failf("enrol: persist {}: {}", *path, st.error());
    }
  }
  if (auto st = checkKeyPair(certPEM, keyPEM); !st) {
    return base::Failf("enrol: load minted TLS identity: {}", st.error());
  }
  return TLSIdentity{std::move(certPEM), std::move(keyPEM)};
}

}  // namespace

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

MintEnv systemMintEnv() {
  return MintEnv{hostName, [] { return std::chrono::system_clock::now(); }};
}

base::Status checkKeyPair(const std::string& certPEM, const std::string& keyPEM) {
  Bio cb = memBio(certPEM);
  Cert leaf(cb ? PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!leaf) {
    ERR_clear_error();
    return base::Fail(base::Error("no certificate in the certificate PEM"));
  }
  Bio kb = memBio(keyPEM);
  PKey key(kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) {
    ERR_clear_error();
    return base::Fail(base::Error("no private key in the key PEM"));
  }
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return base::Fail(base::Error("private key does not match public key"));
  }
  return {};
}

base::Result<TLSIdentity> LoadOrMintTLSWith(const std::string& dir, const MintEnv& env) {
  std::string keyPath = dir + "/key.pem";
  std::string certPath = dir + "/cert.pem";
  auto key = fsatomic::ReadFile(keyPath);
  auto cert = fsatomic::ReadFile(certPath);
  if (key && cert) {
    if (auto st = checkKeyPair(*cert, *key); !st) {
      return base::Failf("enrol: parse TLS identity in {}: {}", dir, st.error());
    }
    return TLSIdentity{std::move(*cert), std::move(*key)};
  }
  bool keyMissing = !key && fsatomic::IsNotExist(key.error());
  bool certMissing = !cert && fsatomic::IsNotExist(cert.error());
  if (keyMissing && certMissing) return mintTLS(dir, keyPath, certPath, env);
  if (!key && !keyMissing) return base::Failf("enrol: read {}: {}", keyPath, key.error());
  if (!cert && !certMissing) return base::Failf("enrol: read {}: {}", certPath, cert.error());
  return base::Failf(
      "enrol: torn TLS identity in {} (one of key.pem/cert.pem missing) \u2014 restore or wipe the "
      "dir",
      dir);
}

base::Result<TLSIdentity> LoadOrMintTLS(const std::string& dir) {
  return LoadOrMintTLSWith(dir, systemMintEnv());
}

}  // namespace quorvex::enrol
