#include "enrol/tlscert.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "support/tempdir.h"

namespace quorvex::enrol {
namespace {

using namespace quorvex::testsupport;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<X509, X509Free> parseCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return std::unique_ptr<X509, X509Free>(x);
}

std::time_t asn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  ASN1_TIME_to_tm(t, &tm);
  return ::timegm(&tm);
}

MintEnv fixedEnv(std::string host, std::time_t now) {
  return MintEnv{[host] { return host; },
                 [now] { return std::chrono::system_clock::from_time_t(now); }};
}

TEST(TLSIdentityTest, MintedCertificateHasTheNodeProfile) {
  TempDir d;
  std::string dir = d / "identity/tls";
  const std::time_t now = 1709208000;  // 2024-02-29T12:00:00Z
  auto id = LoadOrMintTLSWith(dir, fixedEnv("edge-07", now));
  ASSERT_TRUE(id) << id.error().message();

  EXPECT_EQ(Mode(dir), 0700);
  EXPECT_EQ(Mode(dir + "/key.pem"), 0600);
  EXPECT_EQ(Mode(dir + "/cert.pem"), 0600);
  EXPECT_EQ(ReadText(dir + "/cert.pem"), id->CertPEM);
  EXPECT_EQ(ReadText(dir + "/key.pem"), id->KeyPEM);
  EXPECT_TRUE(id->CertPEM.ends_with("-----END CERTIFICATE-----\n"));
  EXPECT_EQ(id->KeyPEM.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);  // PKCS #8

  // Key: ECDSA on P-256, and it is the certificate's key.
  BIO* kb = BIO_new_mem_buf(id->KeyPEM.data(), static_cast<int>(id->KeyPEM.size()));
  std::unique_ptr<EVP_PKEY, PKeyFree> key(PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr));
  BIO_free(kb);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_EC);
  char group[64] = {};
  size_t glen = 0;
  EVP_PKEY_get_group_name(key.get(), group, sizeof group, &glen);
  EXPECT_STREQ(group, "prime256v1");

  auto cert = parseCert(id->CertPEM);
  ASSERT_TRUE(cert);
  X509* x = cert.get();
  EXPECT_EQ(X509_check_private_key(x, key.get()), 1);
  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  // Self-signed with ECDSA-SHA256.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  EXPECT_EQ(X509_verify(x, key.get()), 1);
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  // Subject: the common name only.
  X509_NAME* subj = X509_get_subject_name(x);
  ASSERT_EQ(X509_NAME_entry_count(subj), 1);
  char cn[256] = {};
  X509_NAME_get_text_by_NID(subj, NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "edge-07");
  // Validity: an hour back, ten calendar years on (29 Feb lands on 1 Mar).
  EXPECT_EQ(asn1Time(X509_get0_notBefore(x)), now - 3600);
  EXPECT_EQ(asn1Time(X509_get0_notAfter(x)), 2024827200);  // 2034-03-01T12:00:00Z
  // Extensions.
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN));
  EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_NE(X509_get_extension_flags(x) & EXFLAG_CA, 0u);
  EXPECT_EQ(X509_get_pathlen(x), -1);
  EXPECT_EQ(X509_get_ext_by_NID(x, NID_subject_alt_name, -1), -1);
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x);
  ASSERT_NE(ski, nullptr);
  ASN1_BIT_STRING* pub = X509_get0_pubkey_bitstr(x);
  unsigned char sha1[SHA_DIGEST_LENGTH];
  SHA1(pub->data, static_cast<size_t>(pub->length), sha1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)),
                        static_cast<size_t>(ASN1_STRING_length(ski))),
            std::string(reinterpret_cast<const char*>(sha1), sizeof sha1));
  // Serial: non-negative and below 2^128.
  BIGNUM* sn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  EXPECT_FALSE(BN_is_negative(sn));
  EXPECT_LE(BN_num_bits(sn), 128);
  BN_free(sn);
}

TEST(TLSIdentityTest, SecondCallLoadsTheSameIdentityUntouched) {
  TempDir d;
  std::string dir = d / "tls";
  auto first = LoadOrMintTLS(dir);
  ASSERT_TRUE(first) << first.error().message();
  struct stat before {};
  ::stat((dir + "/cert.pem").c_str(), &before);
  auto again = LoadOrMintTLSWith(dir, fixedEnv("other-host", 0));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->CertPEM, first->CertPEM);
  EXPECT_EQ(again->KeyPEM, first->KeyPEM);
  struct stat after {};
  ::stat((dir + "/cert.pem").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(TLSIdentityTest, EmptyHostNameGivesTheFallbackName) {
  TempDir d;
  auto id = LoadOrMintTLSWith(d / "tls", fixedEnv("", std::time(nullptr)));
  ASSERT_TRUE(id);
  auto cert = parseCert(id->CertPEM);
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "quorvex-node");
}

TEST(TLSIdentityTest, BrokenIdentitiesAreRefusedAndLeftAsTheyAre) {
  TempDir d;
  auto a = LoadOrMintTLS(d / "a");
  auto b = LoadOrMintTLS(d / "b");
  ASSERT_TRUE(a && b);

  struct Case {
    const char* name;
    const char* key;   // nullptr: no file
    const char* cert;  // nullptr: no file; "DIR": a directory
    std::string want;  // message prefix, "{dir}" replaced
  };
  const std::string torn =
      "enrol: torn TLS identity in {dir} (one of key.pem/cert.pem missing) \xE2\x80\x94 restore or "
      "wipe the dir";
  const Case cases[] = {
      {"key without certificate", "A", nullptr, torn},
      {"certificate without key", nullptr, "A", torn},
      {"key and certificate of two mints", "A", "B", "enrol: parse TLS identity in {dir}: "},
      {"garbage certificate", "A", "G", "enrol: parse TLS identity in {dir}: "},
      {"unreadable certificate beside a key", "A", "DIR", "enrol: read {dir}/cert.pem: "},
      {"unreadable key", "DIR", "A", "enrol: read {dir}/key.pem: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = d / fmt::format("case{}", n++);
    std::filesystem::create_directories(dir);
    auto place = [&](const char* which, const std::string& file, bool isKey) {
      if (which == nullptr) return;
      std::string path = dir + "/" + file;
      if (std::string_view(which) == "DIR") {
        std::filesystem::create_directory(path);
      } else if (std::string_view(which) == "G") {
        WriteText(path, "not a certificate\n");
      } else {
        const TLSIdentity& src = std::string_view(which) == "A" ? *a : *b;
        WriteText(path, isKey ? src.KeyPEM : src.CertPEM);
      }
    };
    place(c.key, "key.pem", true);
    place(c.cert, "cert.pem", false);
    std::string keyBefore = ReadText(dir + "/key.pem"), certBefore = ReadText(dir + "/cert.pem");

    auto got = LoadOrMintTLS(dir);
    ASSERT_FALSE(got);
    std::string want = c.want;
    want.replace(want.find("{dir}"), 5, dir);
    EXPECT_EQ(got.error().message().rfind(want, 0), 0u) << got.error().message();
    if (c.want == torn) {
      EXPECT_EQ(got.error().message(), want);
    }
    // Nothing minted, nothing rewritten.
    EXPECT_EQ(ReadText(dir + "/key.pem"), keyBefore);
    EXPECT_EQ(ReadText(dir + "/cert.pem"), certBefore);
    EXPECT_EQ(testsupport::Exists(dir + "/key.pem"), c.key != nullptr);
    EXPECT_EQ(testsupport::Exists(dir + "/cert.pem"), c.cert != nullptr);
  }
}

TEST(TLSIdentityTest, APathBelowAFileIsAReadErrorNotAMint) {
  TempDir d;
  WriteText(d / "file", "x");
  auto got = LoadOrMintTLS(d / "file/tls");
  ASSERT_FALSE(got);
  // Reading below a file fails with "not a directory", not "missing".
  EXPECT_EQ(got.error().message().rfind("enrol: read " + (d / "file/tls/key.pem") + ": ", 0), 0u)
      << got.error().message();
}

}  // namespace
}  // namespace quorvex::enrol
