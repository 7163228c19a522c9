// Redirects from the control plane: the desired-state pull and enrolment
// follow one only to the same pinned https origin; a redirect to plain http
// sends nothing in clear and is not taken for an answer, and the bearer
// never reaches another origin.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <atomic>

#include "cpclient/http.h"
#include "enrol/client.h"
#include "support/https_peer.h"
#include "support/tempdir.h"

namespace quorvex::cpclient {
namespace {

constexpr const char* kSecret = "s3cret-token";
constexpr const char* kDoc = R"({"node_id":"n1","pipelines":[]})";

class Redirects : public ::testing::Test {
 protected:
  // A control plane that answers every request under /api with `code` to
  // `to` + the same target, and serves anything else itself.
  std::unique_ptr<testsupport::TestServer> redirector(int code, std::function<std::string()> to) {
    return std::make_unique<testsupport::TestServer>(
        [code, to](const testsupport::ServerRequest& r) {
          if (r.target.starts_with("/api/")) {
            return testsupport::ServerReply{.status = code,
                                            .headers = {{"Location", to() + "/moved" + r.target}}};
          }
          return served(r);
        },
        &leaf);
  }

  static testsupport::ServerReply served(const testsupport::ServerRequest& r) {
    if (r.target.ends_with("/desired")) return {.body = kDoc};
    return {.status = 202, .body = R"({"status":"pending","poll_after":5})"};
  }

  std::shared_ptr<Client> pullClient(const std::string& url) {
    auto c = New(url, "n1", kSecret, caFile);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    (*c)->sleep = [](const base::Context&, std::chrono::nanoseconds) {};
    return *c;
  }

  base::Result<enrol::RegisterResponse> enrolAt(const std::string& url) {
    auto ec = enrol::NewClient(url, caFile);
    EXPECT_TRUE(ec.has_value()) << ec.error().message();
    return ec->Register(base::Context::Background(), "CLAIM-CODE-1", "fp", "host", "10.0.0.1",
                        "CERT");
  }

  testsupport::KeyPair ca = testsupport::MakeCert("cp ca", nullptr);
  testsupport::KeyPair leaf = testsupport::MakeCert("cp", &ca, "IP:127.0.0.1");
  testsupport::TempDir dir;
  std::string caFile = dir.Write("ca.pem", ca.certPEM);
};

TEST_F(Redirects, ToPlainHTTPSendsNothingAndFails) {
  // The plain twin serves the same answers, so only the client can refuse.
  testsupport::TestServer twin(&Redirects::served, nullptr);
  for (int code : {301, 302, 307, 308}) {
    SCOPED_TRACE(code);
    auto cp = redirector(code, [&] { return twin.URL(""); });
    auto d = pullClient(cp->URL(""))->PullDesired(base::Context::Background());
    EXPECT_FALSE(d.has_value());
    auto r = enrolAt(cp->URL(""));
    EXPECT_FALSE(r.has_value());
    EXPECT_FALSE(cp->Requests().empty());
  }
  EXPECT_EQ(twin.Connections(), 0);
  EXPECT_TRUE(twin.Requests().empty());
}

TEST_F(Redirects, SamePinnedOriginIsFollowedWithTheBearer) {
  for (int code : {301, 302, 307, 308}) {
    SCOPED_TRACE(code);
    std::unique_ptr<testsupport::TestServer> cp;
    cp = redirector(code, [&] { return cp->URL(""); });
    auto d = pullClient(cp->URL(""))->PullDesired(base::Context::Background());
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(d->node_id, "n1");
    auto r = enrolAt(cp->URL(""));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->PollAfter, 5);
    auto got = cp->Requests();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1].target, "/moved/api/node/n1/desired");
    EXPECT_EQ(got[1].Header("Authorization"), std::string("Bearer ") + kSecret);
    EXPECT_TRUE(got[3].target.starts_with("/moved/api/")) << got[3].target;
  }
}

TEST_F(Redirects, BearerStaysOffAnotherOrigin) {
  // Same CA, so the hop itself is trusted; only the origin differs.
  testsupport::TestServer other(&Redirects::served, &leaf);
  for (int code : {302, 307}) {
    SCOPED_TRACE(code);
    auto cp = redirector(code, [&] { return other.URL(""); });
    (void)pullClient(cp->URL(""))->PullDesired(base::Context::Background());
    ASSERT_EQ(cp->Requests().size(), 1u);
    EXPECT_EQ(cp->Requests()[0].Header("Authorization"), std::string("Bearer ") + kSecret);
  }
  ASSERT_EQ(other.Requests().size(), 2u);
  for (const auto& r : other.Requests()) EXPECT_EQ(r.Header("Authorization"), "") << r.target;
}

}  // namespace
}  // namespace quorvex::cpclient
