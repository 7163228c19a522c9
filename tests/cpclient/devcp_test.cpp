// The client against the development control plane, as the agent uses it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cpclient/http.h"
#include "support/devcp_process.h"
#include "support/https_peer.h"
#include "support/tempdir.h"

namespace quorvex::cpclient {
namespace {

// The slash in the node ID makes these tests depend on its being escaped into one path segment.
// The text is compact and in the writer's key order because it is compared with a re-encoded
// document.
constexpr const char* kDoc = R"({"node_id":"edge/1","pipelines":[]})";

class DevCP : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both files are in place before the process starts on this directory; the config names the
    // document by its file name.
    dir.Write("desired.json", kDoc);
    dir.Write("cfg.json",
              R"({"nodes":[{"id":"edge/1","secret":"s3cret","desired":"desired.json"}]})");
    devcp = std::make_unique<testsupport::DevcpProcess>(dir, std::vector<std::string>{});
    // Port 0 counts as a failed start, and a fatal failure in SetUp keeps the test body from
    // running.
    ASSERT_NE(devcp->Port(), 0);
    caFile = devcp->CA().certPath;
    base = devcp->URL("/");
  }

  // Declared before devcp, so the process object is destroyed before the directory it was given.
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::DevcpProcess> devcp;
  std::string caFile, base;
};

TEST_F(DevCP, PullsAndPostsByteExact) {
  auto c = New(base, "edge/1", "s3cret", caFile);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  base::Context bg = base::Context::Background();

  auto d = (*c)->PullDesired(bg);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(contract::ToJSON(*d), kDoc);

  contract::HealthReport h;
  h.node_id = "edge/1";
  h.node.emplace();
  h.node->load1 = 0.75;
  h.node->cpu_count = 2;
  h.node->ts = 1700000000;
  contract::CapsReport caps;
  caps.node_id = "edge/1";
  caps.interfaces = std::vector<contract::NetIface>{{"eth0", "10.0.0.7"}};
  ASSERT_TRUE((*c)->PostHealth(bg, h).has_value());
  ASSERT_TRUE((*c)->PostCaps(bg, caps).has_value());

  // What the control plane kept, read back through its admin route.
  for (auto [call, want] :
       {std::pair{"health", contract::ToJSON(h)}, std::pair{"caps", contract::ToJSON(caps)}}) {
    // fmt turns the doubled braces into a literal {}, so the first round passes
    // "/admin/node/{}/health" to url(), which then fills in the escaped node ID.
    auto req = http::NewRequest("GET", (*c)->url(fmt::format("/admin/node/{{}}/{}", call)));
    ASSERT_TRUE(req.has_value());
    req->headers.Set("Authorization", "Bearer s3cret");
    auto r = (*c)->HTTPClient->Do(bg, *req, 1 << 20);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, want) << call;
  }
}

TEST_F(DevCP, WrongSecretIsRefused) {
  auto c = New(base, "edge/1", "not-the-secret", caFile);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  (*c)->sleep = [](const base::Context&, std::chrono::nanoseconds) {};
  auto d = (*c)->PullDesired(base::Context::Background());
  ASSERT_FALSE(d.has_value());
  // A pull error carries the server's reply body, newline included, while the post error below
  // stops at the status.
  EXPECT_EQ(d.error().message(), "pull desired: status 401: unauthorized\n");
  contract::CapsReport caps;
  caps.node_id = "edge/1";
  auto p = (*c)->PostCaps(base::Context::Background(), caps);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "post " + (*c)->url("/api/node/{}/caps") + ": status 401");
  EXPECT_THAT(p.error().message(), ::testing::Not(::testing::HasSubstr("not-the-secret")));
}

}  // namespace
}  // namespace quorvex::cpclient
