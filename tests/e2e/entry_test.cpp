// The command line of the executable: usage, configuration errors, dispatch.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/context.h"
#include "process/subprocess.h"
#include "support/tempdir.h"

namespace quorvex {
namespace {

namespace fs = std::filesystem;

class EntryTest : public ::testing::Test {
 protected:
  // An environment that builds: a control-plane address and an identity
  // path under the test's directory (no file there yet).
  std::map<std::string, std::string> validEnv() const {
    return {{"QUORVEX_CONTROL_PLANE_URL", "https://127.0.0.1:9/"},
            {"QUORVEX_IDENTITY_PATH", identityPath()}};
  }
  std::string identityPath() const { return (dir_ / "node.json").string(); }

  process::Captured run(std::vector<std::string> args,
                        const std::map<std::string, std::string>& env) {
    process::SpawnOptions opts;
    opts.argv = {QUORVEX_NODE_BIN};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.pipeStdout = true;
    opts.pipeStderr = true;
    opts.env.emplace();
    for (const auto& [k, v] : env) opts.env->push_back(k + "=" + v);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(1));
    auto r = process::Capture(ctx, opts);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : process::Captured{};
  }

  testsupport::TempDir tmp_;
  fs::path dir_{tmp_.path()};
};

// "quorvex-node 0.1.0+N.g<7 hex> (<7 hex>)" then the usage line.
void expectUsage(const process::Captured& c) {
  EXPECT_EQ(c.status.code, 2) << c.err;
  EXPECT_EQ(c.out, "");
  auto nl = c.err.find('\n');
  ASSERT_NE(nl, std::string::npos) << c.err;
  std::string first = c.err.substr(0, nl);
  std::string rest = c.err.substr(nl + 1);
  EXPECT_EQ(rest, "usage: quorvex-node <agent|ffmpeg {slug}|enrol>\n");
  ASSERT_EQ(first.rfind("quorvex-node 0.1.0+", 0), 0u) << first;
  auto open = first.find(" (");
  ASSERT_NE(open, std::string::npos) << first;
  std::string version = first.substr(13, open - 13);
  std::string commit = first.substr(open + 2);
  ASSERT_EQ(commit.size(), 8u) << first;  // seven hex digits and ")"
  EXPECT_EQ(commit.back(), ')');
  commit.pop_back();
  EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos) << commit;
  EXPECT_TRUE(version.ends_with(".g" + commit)) << version;
}

TEST_F(EntryTest, UsageWithoutArgumentsNeedsNoEnvironment) {
  expectUsage(run({}, {}));
  expectUsage(run({}, validEnv()));
}

TEST_F(EntryTest, UnknownRoleWithValidConfigurationPrintsUsage) {
  for (const char* role : {"Agent", "AGENT", "ffmpeg2", "", "--help", "enroll"}) {
    SCOPED_TRACE(role);
    expectUsage(run({role}, validEnv()));
  }
}

TEST_F(EntryTest, ConfigurationErrorComesBeforeTheRole) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"unknown"}, {"agent"}, {"ffmpeg"}, {"enrol"}}) {
    for (const char* url : {static_cast<const char*>(nullptr), ""}) {
      std::map<std::string, std::string> env;
      if (url != nullptr) env["QUORVEX_CONTROL_PLANE_URL"] = url;
      auto c = run(args, env);
      EXPECT_EQ(c.status.code, 2) << args[0];
      EXPECT_EQ(c.err, "quorvex-node: config: QUORVEX_CONTROL_PLANE_URL is required\n") << args[0];
    }
  }
}

// The workers read the agent's environment file too: a bad agent-only
// setting stops the agent with its reason, and a worker (here without an
// identity, so it ends at once) goes past it to its own checks.
TEST_F(EntryTest, AgentOnlySettingsStopTheAgentAloneWorkerStarts) {
  const std::string noIdentity =
      "quorvex-node: config: no node identity \xE2\x80\x94 run `quorvex-node enrol` "
      "(appliance) or set QUORVEX_NODE_ID/QUORVEX_NODE_SECRET (dev fallback)\n";
  for (const char* var : {"QUORVEX_AUDIO_CHECK_CONCURRENCY", "QUORVEX_ENDPOINT_MAX_CONNECTIONS"}) {
    for (const char* bad : {"0", "-1", "2x", ""}) {
      SCOPED_TRACE(std::string(var) + "=" + bad);
      auto env = validEnv();
      env[var] = bad;
      auto worker = run({"ffmpeg", "news"}, env);
      EXPECT_EQ(worker.status.code, 2);
      EXPECT_EQ(worker.err, noIdentity);
      auto agent = run({"agent"}, env);
      EXPECT_EQ(agent.status.code, 2);
      EXPECT_EQ(agent.err, *bad == '\0' ? noIdentity
                                        : fmt::format("quorvex-node: config: {} must be a positive "
                                                      "integer, not \"{}\"\n",
                                                      var, bad));
    }
  }
}

TEST_F(EntryTest, WorkerWithoutSlug) {
  auto c = run({"ffmpeg"}, validEnv());
  EXPECT_EQ(c.status.code, 2);
  EXPECT_EQ(c.err, "quorvex-node ffmpeg: a channel slug is required\n");
}

TEST_F(EntryTest, BadIdentityFileIsAConfigurationError) {
  std::ofstream(identityPath()) << R"({"node_id":"n","secret":""})";
  for (const char* role : {"enrol", "agent", "nonsense"}) {
    auto c = run({role}, validEnv());
    EXPECT_EQ(c.status.code, 2) << role;
    EXPECT_EQ(c.err, "quorvex-node: config: enrol: identity " + identityPath() +
                         " is missing node_id/secret\n")
        << role;
  }
}

TEST_F(EntryTest, KnownRolesAreDispatched) {
  // Extra words after the role are ignored; whatever the role then does, it
  // is not the usage text. Agent and worker run without an identity and
  // enrol with one, so that none of them waits on the network.
  auto check = [&](const std::vector<std::string>& args) {
    auto c = run(args, validEnv());
    EXPECT_EQ(c.err.find("usage:"), std::string::npos) << args[0] << ": " << c.err;
    EXPECT_EQ(c.status.signal, 0) << args[0];
  };
  check({"agent", "extra", "words"});
  check({"ffmpeg", "news", "extra"});
  std::ofstream(identityPath()) << R"({"node_id":"n","secret":"s"})";
  check({"enrol", "extra"});
}

}  // namespace
}  // namespace quorvex
