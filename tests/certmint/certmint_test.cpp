#include "certmint/certmint.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>

namespace quorvex::certmint {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::system_clock;

Spec spec(std::string cn, std::vector<Extension> ext) {
  auto now = clock::from_time_t(clock::to_time_t(clock::now()));
  return Spec{std::move(cn), "", now - 1h, now + 24h, std::move(ext)};
}

// Verifies leaf against the one trusted root, as a TLS peer pinning it would.
int verify(const Issued& root, const Issued& leaf, const char* host = nullptr) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  X509_STORE_add_cert(store.get(), root.cert.get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf.cert.get(), nullptr);
  if (host != nullptr) X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx.get()), host, 0);
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  return X509_verify_cert(ctx.get()) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx.get());
}

TEST(Mint, ACaIssuesALeafThatVerifiesForItsNamesOnly) {
  auto ca = Mint(spec("test CA", {{NID_basic_constraints, "critical,CA:TRUE"},
                                  {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                  {NID_subject_key_identifier, "hash"}}));
  ASSERT_TRUE(ca) << ca.error().message();
  auto leaf = Mint(spec("localhost", {{NID_basic_constraints, "critical,CA:FALSE"},
                                      {NID_ext_key_usage, "serverAuth"},
                                      {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                                      {NID_authority_key_identifier, "keyid"}}),
                   &*ca);
  ASSERT_TRUE(leaf) << leaf.error().message();
  EXPECT_EQ(verify(*ca, *leaf, "localhost"), X509_V_OK);
  EXPECT_EQ(verify(*ca, *leaf, "example.org"), X509_V_ERR_HOSTNAME_MISMATCH);
  EXPECT_EQ(X509_check_ca(ca->cert.get()), 1);
  EXPECT_EQ(X509_check_ca(leaf->cert.get()), 0);
  EXPECT_EQ(X509_check_private_key(leaf->cert.get(), leaf->key.get()), 1);
  // The leaf names its issuer; a second, unrelated CA does not vouch for it.
  auto other = Mint(spec("test CA", {{NID_basic_constraints, "critical,CA:TRUE"}}));
  ASSERT_TRUE(other);
  EXPECT_NE(verify(*other, *leaf), X509_V_OK);
}

TEST(Mint, SelfSignedIsItsOwnAnchorWithTheGivenSubjectAndValidity) {
  Spec s = spec("node-1.example", {{NID_basic_constraints, "critical,CA:TRUE"}});
  s.organization = "quorvex";
  auto c = Mint(s);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(verify(*c, *c), X509_V_OK);
  char cn[64] = {}, org[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(c->cert.get()), NID_commonName, cn, sizeof cn);
  X509_NAME_get_text_by_NID(X509_get_subject_name(c->cert.get()), NID_organizationName, org,
                            sizeof org);
  EXPECT_STREQ(cn, "node-1.example");
  EXPECT_STREQ(org, "quorvex");
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(c->cert.get()), clock::to_time_t(s.notBefore)),
            0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(c->cert.get()), clock::to_time_t(s.notAfter)),
            0);
  // The PEM forms are the same key and certificate.
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new_mem_buf(c->keyPEM.data(), -1), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(
      PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  ASSERT_TRUE(k);
  EXPECT_EQ(X509_check_private_key(c->cert.get(), k.get()), 1);
  EXPECT_EQ(c->keyPEM.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u) << "PKCS #8";
  EXPECT_EQ(c->certPEM.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
}

TEST(Mint, SerialsArePositiveAndNeverRepeat) {
  auto a = Mint(spec("a", {}));
  auto b = Mint(spec("a", {}));
  ASSERT_TRUE(a && b);
  const ASN1_INTEGER* sa = X509_get0_serialNumber(a->cert.get());
  const ASN1_INTEGER* sb = X509_get0_serialNumber(b->cert.get());
  EXPECT_NE(ASN1_INTEGER_cmp(sa, sb), 0);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n(ASN1_INTEGER_to_BN(sa, nullptr), BN_free);
  EXPECT_FALSE(BN_is_negative(n.get()));
  EXPECT_GT(BN_num_bits(n.get()), 64);
}

TEST(Mint, AnExtensionOpenSslCannotReadIsAnErrorNamingIt) {
  auto c = Mint(spec("x", {{NID_subject_alt_name, "NOT-A-KIND:x"}}));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("extension NOT-A-KIND:x"), std::string::npos)
      << c.error().message();
}

}  // namespace
}  // namespace quorvex::certmint
