// quorvex-devcp run as a process and spoken to with curl.
#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../http/server_test_support.h"
#include "base/subprocess.h"

namespace quorvex {
namespace {

using http::testing::ReadAll;
using http::testing::ReadLine;
using http::testing::TempDir;
using http::testing::WriteAll;

const std::string kBinary = QUORVEX_BINARY_DIR "/tools/devcp/quorvex-devcp";

class DevcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteAll(dir_ / "cfg.json", R"({"nodes":[{"id":"n1","secret":"s3cret","desired":"n1.json"},)"
                                R"({"id":"n2","secret":"","desired":"n1.json"}]})");
    WriteAll(dir_ / "n1.json", desired_);
    base::SpawnOptions o;
    o.argv = {kBinary,    "--config",    dir_ / "cfg.json", "--ca-out",   dir_ / "ca.pem",
              "--listen", "127.0.0.1:0", "--port-file",     dir_ / "port"};
    o.pipeStderr = true;
    auto p = base::Subprocess::Start(base::Context::Background(), std::move(o));
    ASSERT_TRUE(p.has_value()) << p.error().message();
    proc_ = std::move(*p);
    // The port file is in place by the time the listening line is logged.
    std::string line;
    while (ReadLine(proc_->StderrFd(), line) &&
           line.find("listening on port") == std::string::npos) {
    }
    ASSERT_NE(line.find("listening on port"), std::string::npos) << line;
    port_ = std::stoi(ReadAll(dir_ / "port"));
    cert_.certPath = dir_ / "ca.pem";
  }

  // Status and body of one call; auth is the whole Authorization value.
  std::pair<std::string, std::string> call(std::string method, std::string path,
                                           std::optional<std::string> auth, std::string body = "") {
    std::vector<std::string> args = {"-X", method, "-w", "\n%{http_code}"};
    if (auth) args.insert(args.end(), {"-H", "Authorization: " + *auth});
    if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
    args.push_back(fmt::format("https://127.0.0.1:{}{}", port_, path));
    auto r = http::testing::Curl(cert_, args);
    EXPECT_TRUE(r.status.ok()) << r.err;
    size_t nl = r.out.rfind('\n');
    if (nl == std::string::npos) return {"", r.out};
    return {r.out.substr(nl + 1), r.out.substr(0, nl)};
  }

  // SIGTERM, then everything the process logged.
  std::string stop() {
    proc_->Signal(SIGTERM);
    std::string log, line;
    while (ReadLine(proc_->StderrFd(), line)) log += line + "\n";
    EXPECT_TRUE(proc_->Wait().ok());
    return log;
  }

  TempDir dir_;
  std::string desired_ = R"({"node_id":"n1","pipelines":[],"settings":null})";
  std::unique_ptr<base::Subprocess> proc_;
  int port_ = 0;
  http::testing::TestCert cert_;
};

TEST_F(DevcpTest, DesiredNeedsTheNodesBearer) {
  struct Case {
    std::string name, path;
    std::optional<std::string> auth;
    std::string status, body;
  };
  const Case cases[] = {
      {"right secret", "/api/node/n1/desired", "Bearer s3cret", "200", desired_},
      {"no header", "/api/node/n1/desired", std::nullopt, "401", "unauthorized\n"},
      {"wrong secret", "/api/node/n1/desired", "Bearer s3cre", "401", "unauthorized\n"},
      {"lower-case scheme", "/api/node/n1/desired", "bearer s3cret", "401", "unauthorized\n"},
      {"secret alone", "/api/node/n1/desired", "s3cret", "401", "unauthorized\n"},
      {"node without secret", "/api/node/n2/desired", "Bearer ", "401", "unauthorized\n"},
      {"unknown node", "/api/node/n9/desired", "Bearer s3cret", "401", "unauthorized\n"},
      {"unknown call", "/api/node/n1/other", "Bearer s3cret", "404", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, body] = call("GET", c.path, c.auth);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body, c.body);
  }
  auto [status, body] = call("POST", "/api/node/n1/desired", "Bearer s3cret", "{}");
  EXPECT_EQ(status, "405");
}

TEST_F(DevcpTest, DesiredIsReadAgainWhenTheFileChanges) {
  EXPECT_EQ(call("GET", "/api/node/n1/desired", "Bearer s3cret").second, desired_);
  // A half-written file does not replace the last good document.
  WriteAll(dir_ / "n1.json", "{\"node_id\":");
  EXPECT_EQ(call("GET", "/api/node/n1/desired", "Bearer s3cret").second, desired_);
  std::string next = R"({"node_id":"n1","pipelines":[{"id":"p1"}]})";
  WriteAll(dir_ / "n1.json", next);
  EXPECT_EQ(call("GET", "/api/node/n1/desired", "Bearer s3cret").second, next);
  std::string log = stop();
  EXPECT_NE(log.find("is not a JSON object; keeping the previous one"), std::string::npos) << log;
}

TEST_F(DevcpTest, ReportsAreKeptAndReadBack) {
  EXPECT_EQ(call("GET", "/admin/node/n1/health", "Bearer s3cret").first, "404");
  std::string health = R"({"node_id":"n1","ts":1700000000,"load":0.5})";
  EXPECT_EQ(call("POST", "/api/node/n1/health", "Bearer s3cret", R"({"ts":1})").first, "204");
  EXPECT_EQ(call("POST", "/api/node/n1/health", "Bearer s3cret", health).first, "204");
  EXPECT_EQ(call("POST", "/api/node/n1/caps", "Bearer s3cret", R"({"gpus":[]})").first, "204");
  EXPECT_EQ(call("POST", "/api/node/n1/health", "Bearer s3cret", "not json").first, "400");
  EXPECT_EQ(call("POST", "/api/node/n1/health", std::nullopt, health).first, "401");

  auto [status, body] = call("GET", "/admin/node/n1/health", "Bearer s3cret");
  EXPECT_EQ(status, "200");
  EXPECT_EQ(body, health);  // the latest one, byte for byte
  EXPECT_EQ(call("GET", "/admin/node/n1/caps", "Bearer s3cret").second, R"({"gpus":[]})");
  EXPECT_EQ(call("GET", "/admin/node/n1/health", std::nullopt).first, "401");

  std::string log = stop();
  EXPECT_NE(log.find("health from n1: " + std::to_string(health.size()) + " bytes"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << "the secret must never be logged";
}

TEST(DevcpFlagsTest, BadInvocationsExitWithUsage) {
  TempDir dir;
  WriteAll(dir / "cfg.json", R"({"nodes":[{"id":"n1","secret":"x"}]})");
  WriteAll(dir / "bad.json", R"({"nodes":{}})");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;  // expected in stderr; empty: stderr must be empty
  };
  const Case cases[] = {
      {{"--help"}, 0, ""},
      {{"--config", dir / "cfg.json"}, 2, "--config and --ca-out are required"},
      {{"--config", dir / "cfg.json", "--ca-out", dir / "ca.pem", "--listen", "0.0.0.0:0"},
       2,
       "only loopback addresses are served"},
      {{"--config", dir / "bad.json", "--ca-out", dir / "ca.pem"}, 2, "devcp: config"},
      {{"--config", dir / "missing.json", "--ca-out", dir / "ca.pem"}, 2, "devcp: config"},
      {{"--bogus"}, 2, "unknown flag --bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    base::SpawnOptions o;
    o.argv = {kBinary};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    auto r = base::Capture(base::Context::Background(), std::move(o));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status.code, c.code);
    if (c.message.empty()) {
      EXPECT_EQ(r->err, "");
      EXPECT_TRUE(r->out.starts_with("usage: quorvex-devcp --config FILE --ca-out FILE")) << r->out;
      EXPECT_NE(r->out.find("\n  --help            show this text\n"), std::string::npos);
    } else {
      EXPECT_NE(r->err.find(c.message), std::string::npos) << r->err;
      EXPECT_EQ(r->out, "");
    }
  }
}

}  // namespace
}  // namespace quorvex
