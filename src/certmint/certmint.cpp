/*
 * Builds a certificate in the order its parts depend on one another: key, serial, validity, public
 * key and names, then extensions, then the signature, then the PEM texts. A step that fails ends
 * Mint with an error made from OpenSSL's queue, and the partly built result is released by its
 * owners.
 */
#include "certmint/certmint.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "certmint/owned.h"

namespace quorvex::certmint {

namespace {

// The step that failed and the reason OpenSSL queued for it, queue cleared.
base::Error failed(std::string_view step) {
  unsigned long e = ERR_peek_last_error();
  // The reason can be null even for a queued error, hence the second fallback below.
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  return base::Errorf("{}: {}", step, reason != nullptr ? reason : "failed");
}

// Runs write against a memory BIO and copies out the bytes, which belong to the BIO. An empty
// string means failure.
template <class Write>
std::string pem(Write write) {
  Bio b(BIO_new(BIO_s_mem()));
  if (!b || write(b.get()) != 1) return "";
  char* p = nullptr;
  long n = BIO_get_mem_data(b.get(), &p);
  return std::string(p, static_cast<std::size_t>(n));
}

bool addExtension(X509* cert, X509* issuer, const Extension& e) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Gives OpenSSL both certificates, since values such as key identifiers are derived from them;
  // the public key must therefore be set before extensions are added.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, e.nid, e.value.c_str());
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy at the end of the list, so ext is freed whether or not it succeeds.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool addName(X509_NAME* name, const char* field, const std::string& value) {
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                    0) == 1;
}

bool setTime(ASN1_TIME* field, std::chrono::system_clock::time_point t) {
  return ASN1_TIME_set(field, std::chrono::system_clock::to_time_t(t)) != nullptr;
}

}  // namespace

base::Result<Issued> Mint(const Spec& spec, const Issued* issuer) {
  Issued out;
  out.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!out.key) return base::Fail(failed("generate key"));

  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return base::Fail(failed("serial entropy"));
  Bn sn(BN_bin2bn(serial, sizeof serial, nullptr));

  out.cert.reset(X509_new(), X509_free);
  X509* x = out.cert.get();
  // When self-signed, the signer is x itself, so its subject must be filled in before it is copied
  // as the issuer name, the last step of the chain below.
  X509* signer = issuer != nullptr ? issuer->cert.get() : x;
  X509_NAME* subject = x != nullptr ? X509_get_subject_name(x) : nullptr;
  bool ok = x != nullptr && sn && X509_set_version(x, X509_VERSION_3) == 1 &&
            BN_to_ASN1_INTEGER(sn.get(), X509_get_serialNumber(x)) != nullptr &&
            setTime(X509_getm_notBefore(x), spec.notBefore) &&
            setTime(X509_getm_notAfter(x), spec.notAfter) &&
            X509_set_pubkey(x, out.key.get()) == 1 &&
            (spec.organization.empty() || addName(subject, "O", spec.organization)) &&
            addName(subject, "CN", spec.commonName) &&
            X509_set_issuer_name(x, X509_get_subject_name(signer)) == 1;
  if (!ok) return base::Fail(failed("build certificate"));
  for (const auto& e : spec.extensions) {
    if (!addExtension(x, signer, e)) return base::Fail(failed("extension " + e.value));
  }
  EVP_PKEY* signingKey = issuer != nullptr ? issuer->key.get() : out.key.get();
  // The signature covers everything set above, so any later change to x would invalidate it.
  if (X509_sign(x, signingKey, EVP_sha256()) == 0) return base::Fail(failed("sign certificate"));

  out.certPEM = pem([x](BIO* b) { return PEM_write_bio_X509(b, x); });
  out.keyPEM = pem([k = out.key.get()](BIO* b) {
    // No cipher or passphrase is given: the private key is written unencrypted, so keyPEM must be
    // handled as a secret.
    return PEM_write_bio_PKCS8PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (out.certPEM.empty() || out.keyPEM.empty()) return base::Fail(failed("PEM encoding"));
  return out;
}

}  // namespace quorvex::certmint
