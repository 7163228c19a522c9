// The client against the development control plane, as the agent uses it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/subprocess.h"
#include "cpclient/http.h"
#include "support/https_peer.h"
#include "support/tempdir.h"

namespace quorvex::cpclient {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDoc = R"({"node_id":"edge/1","pipelines":[]})";

std::string readFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DevCP : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("desired.json", kDoc);
    std::string cfg = dir.Write(
        "config.json", R"({"nodes":[{"id":"edge/1","secret":"s3cret","desired":"desired.json"}]})");
    caFile = dir.path() + "/ca.pem";
    std::string portFile = dir.path() + "/port";
    base::SpawnOptions o;
    o.argv = {QUORVEX_BINARY_DIR "/tools/devcp/quorvex-devcp",
              "--config",
              cfg,
              "--ca-out",
              caFile,
              "--listen",
              "127.0.0.1:0",
              "--port-file",
              portFile};
    o.discardStdout = true;
    o.discardStderr = true;
    auto p = base::Subprocess::Start(base::Context::Background(), o);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    proc = std::move(*p);
    // Polls for the port file; the deadline only bounds a broken start.
    auto deadline = base::Clock::now() + 30s;
    while (readFile(portFile).find('\n') == std::string::npos) {
      ASSERT_LT(base::Clock::now(), deadline) << "quorvex-devcp did not start";
      std::this_thread::sleep_for(10ms);
    }
    base = fmt::format("https://127.0.0.1:{}/", std::stoi(readFile(portFile)));
  }

  void TearDown() override {
    if (proc) {
      proc->Signal(SIGTERM);
      proc->Wait();
    }
  }

  testsupport::TempDir dir;
  std::string caFile, base;
  std::unique_ptr<base::Subprocess> proc;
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
