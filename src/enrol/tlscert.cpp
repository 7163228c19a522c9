/*
 * Loads a node's key and self-signed certificate from a directory, or makes and stores them when
 * neither file is there. LoadOrMintTLSWith reads both files first and decides from the two results
 * together: a full pair goes through checkKeyPair, a wholly absent one goes to mintTLS, and the
 * other cases are errors that leave the files alone. The clock and host name come in through
 * MintEnv, and a minted pair passes the same checkKeyPair before it is returned.
 */
#include "enrol/tlscert.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <memory>

#include "certmint/certmint.h"
#include "certmint/owned.h"
#include "fsatomic/dir.h"
#include "fsatomic/oserror.h"
#include "fsatomic/read.h"
#include "fsatomic/write.h"

namespace quorvex::enrol {

namespace {

using certmint::Bio;
using certmint::Cert;
using certmint::PKey;

Bio memBio(const std::string& s) {
  // The buffer reads s in place without copying, so s must outlive the Bio.
  return Bio(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
}

// t plus ten calendar years; a 29 February lands on 1 March.
std::time_t plusTenYears(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // timegm normalises a day the new year lacks: 29 February 2024 plus ten gives 29 February 2034,
  // which becomes 1 March.
  tm.tm_year += 10;
  return ::timegm(&tm);
}

base::Result<TLSIdentity> mintTLS(const std::string& dir, const std::string& keyPath,
                                  const std::string& certPath, const MintEnv& env) {
  // An unset function and an empty name both end in the fallback, so Mint is never given an empty
  // name.
  std::string cn = env.hostname ? env.hostname() : "";
  if (cn.empty()) cn = "quorvex-node";
  using clock = std::chrono::system_clock;
  // The validity starts an hour before this time, so a peer whose clock runs slightly behind does
  // not find the certificate not yet valid.
  std::time_t now = clock::to_time_t(env.now ? env.now() : clock::now());
  auto minted =
      certmint::Mint(certmint::Spec{cn,
                                    "",
                                    clock::from_time_t(now - 3600),
                                    clock::from_time_t(plusTenYears(now)),
                                    {{NID_key_usage, "critical,digitalSignature,keyCertSign"},
                                     {NID_ext_key_usage, "serverAuth"},
                                     {NID_basic_constraints, "critical,CA:TRUE"},
                                     {NID_subject_key_identifier, "hash"}}});
  if (!minted) return base::Failf("enrol: mint TLS identity: {}", minted.error());
  std::string keyPEM = std::move(minted->keyPEM);
  std::string certPEM = std::move(minted->certPEM);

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
  // One byte more than gethostname may fill, and zeroed, so the name is terminated even if it was
  // truncated.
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
    // OpenSSL queues errors per thread; left there, this one could be taken for the failure of a
    // later call.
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
  auto key = fsatomic::ReadFile(keyPath, fsatomic::kSmallFileLimit);
  auto cert = fsatomic::ReadFile(certPath, fsatomic::kSmallFileLimit);
  if (key && cert) {
    if (auto st = checkKeyPair(*cert, *key); !st) {
      return base::Failf("enrol: parse TLS identity in {}: {}", dir, st.error());
    }
    return TLSIdentity{std::move(*cert), std::move(*key)};
  }
  // Only a file that does not exist counts as missing. A permission or I/O error must not lead to
  // minting, which could replace an identity that is still there.
  bool keyMissing = !key && fsatomic::IsNotExist(key.error());
  bool certMissing = !cert && fsatomic::IsNotExist(cert.error());
  if (keyMissing && certMissing) return mintTLS(dir, keyPath, certPath, env);
  if (!key && !keyMissing) return base::Failf("enrol: read {}: {}", keyPath, key.error());
  if (!cert && !certMissing) return base::Failf("enrol: read {}: {}", certPath, cert.error());
  // Here exactly one file is missing and the other was read; minting now would overwrite the
  // surviving half.
  return base::Failf(
      "enrol: torn TLS identity in {} (one of key.pem/cert.pem missing) \u2014 restore or wipe the "
      "dir",
      dir);
}

base::Result<TLSIdentity> LoadOrMintTLS(const std::string& dir) {
  return LoadOrMintTLSWith(dir, systemMintEnv());
}

}  // namespace quorvex::enrol
