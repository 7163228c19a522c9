// The enrol role of the built binary against the development control plane.
// Every run is in a private mount namespace whose /run and /etc are
// throwaway layers, with /run/quorvex and /etc/issue.d bound to the test's
// own directories: the host's files are never touched.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <map>

#include "../http/server_test_support.h"
#include "base/context.h"
#include "cpclient/http.h"
#include "process/subprocess.h"
#include "support/devcp_process.h"
#include "support/eventually.h"

namespace quorvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http::testing::ReadLine;
using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

const std::string kDevcp = testsupport::DevcpBinary();

// $1 status dir, $2 banner dir, $3 "rw", "ro" (banner dir read-only) or
// "nohw" (no NIC and an empty machine id); the command follows.
constexpr const char* kNamespaceScript = R"(set -e
mount -t tmpfs tmpfs /run
mkdir -p /run/quorvex /run/.etc/upper /run/.etc/work
mount --bind "$1" /run/quorvex
mount -t overlay overlay -o lowerdir=/etc,upperdir=/run/.etc/upper,workdir=/run/.etc/work /etc
mkdir -p /etc/issue.d
mount --bind "$2" /etc/issue.d
if [ "$3" = ro ]; then mount -o remount,bind,ro /etc/issue.d; fi
if [ "$3" = nohw ]; then
  mount -t tmpfs tmpfs /sys/class/net
  if [ -d /sys/class/dmi/id ]; then mount -t tmpfs tmpfs /sys/class/dmi/id; fi
  : > /etc/machine-id
fi
shift 3
exec "$@"
)";

bool namespacesWork() {
  process::SpawnOptions o;
  o.argv = {"unshare",
            "-m",
            "--propagation",
            "private",
            "sh",
            "-c",
            "mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /mnt"};
  o.discardStderr = true;
  auto r = process::Capture(base::Context::Background(), o);
  return r && r->status.code == 0 && r->status.signal == 0;
}

int modeOf(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

std::int64_t mtimeNs(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The line a waiting node announces its claim code and the URL with.
const char* kAnnounce =
    R"(quorvex-node\[enrol\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d claim code (KALV-[0-9A-Z]{4}-[0-9A-Z]{4}) )"
    "\xE2\x80\x94"
    R"( awaiting adoption at (\S+))";

class EnrolE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!namespacesWork()) GTEST_SKIP() << "unshare -m with tmpfs mounts is not available here";
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "issue");
    identity_ = dir_ / "id/node.json";
  }

  void startDevcp() {
    WriteText(dir_ / "cfg.json", R"({"nodes":[]})");
    devcp_ = std::make_unique<testsupport::DevcpProcess>(
        dir_, std::vector<std::string>{"--admin-token-file", dir_ / "admin", "--poll-after", "1"});
    ASSERT_NE(devcp_->Port(), 0);
    url_ = devcp_->URL();
  }

  process::SpawnOptions nodeOptions(const std::string& mode,
                                    std::map<std::string, std::string> env) {
    process::SpawnOptions o;
    o.argv = {"unshare",        "-m", "--propagation", "private",      "sh", "-c",
              kNamespaceScript, "sh", dir_ / "run",    dir_ / "issue", mode, QUORVEX_NODE_BIN,
              "enrol"};
    o.pipeStderr = true;
    o.env.emplace();
    env.emplace("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
    env.emplace("QUORVEX_IDENTITY_PATH", identity_);  // unless the caller set it
    for (const auto& [k, v] : env) o.env->push_back(k + "=" + v);
    return o;
  }

  std::map<std::string, std::string> cpEnv() const {
    return {{"QUORVEX_CONTROL_PLANE_URL", url_}, {"QUORVEX_CP_CA_FILE", dir_ / "ca.pem"}};
  }

  // A node run to its end: exit code and log.
  std::pair<int, std::string> runNode(const std::string& mode,
                                      std::map<std::string, std::string> env) {
    auto o = nodeOptions(mode, std::move(env));
    o.pipeStderr = true;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto r = process::Capture(ctx, o);
    cancel();
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? std::pair{r->status.code, r->err} : std::pair{-1, std::string()};
  }

  // A started node, the line it announced its claim code with, and the code
  // and URL that line names (both empty when it is not the announcement).
  struct announced {
    std::unique_ptr<process::Subprocess> node;
    std::string line, code, url;
  };

  // Starts the node and returns once it announced its claim code.
  announced startNode() {
    announced a;
    auto p = process::Subprocess::Start(base::Context::Background(), nodeOptions("rw", cpEnv()));
    EXPECT_TRUE(p.has_value());
    if (!p) return a;
    while (ReadLine((*p)->StderrFd(), a.line)) {
      if (a.line.find("awaiting adoption") != std::string::npos) break;
    }
    RE2::FullMatch(a.line, kAnnounce, &a.code, &a.url);
    a.node = std::move(*p);
    return a;
  }

  // The rest of a node's log and its exit code.
  std::pair<int, std::string> finish(process::Subprocess& p) {
    std::string log, line;
    while (ReadLine(p.StderrFd(), line)) log += line + "\n";
    auto st = p.Wait();
    return {st.code, log};
  }

  process::Captured admin(std::vector<std::string> args) {
    process::SpawnOptions o;
    o.argv = {kDevcp, "enrol"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.argv.insert(o.argv.end(),
                  {"--url", url_, "--ca", dir_ / "ca.pem", "--admin-token-file", dir_ / "admin"});
    o.pipeStdout = true;
    o.pipeStderr = true;
    auto r = process::Capture(base::Context::Background(), o);
    EXPECT_TRUE(r);
    return r ? *r : process::Captured{};
  }

  std::string idDir() const { return (fs::path(identity_).parent_path()).string(); }
  std::string statusFile() const { return dir_ / "run/enrol-status.json"; }
  std::string banner() const { return dir_ / "issue/kalvern-claim.conf"; }
  void waitPending(const std::string& code) {
    ASSERT_TRUE(testsupport::Eventually([&] {
      return ReadText(statusFile()) == R"({"state":"pending","claim_code":")" + code + "\"}";
    })) << "waiting for pending status";
  }

  TempDir dir_;
  std::string identity_, url_;
  std::unique_ptr<testsupport::DevcpProcess> devcp_;
};

TEST_F(EnrolE2E, FreshNodeIsAdoptedPullsItsStateAndIsThenLeftAlone) {
  startDevcp();
  auto [node, announce, code, shownURL] = startNode();
  ASSERT_TRUE(node);
  ASSERT_FALSE(code.empty()) << announce;
  EXPECT_EQ(shownURL, url_);  // as configured, trailing slash included

  // Everything is in place before the first request.
  EXPECT_EQ(modeOf(idDir()), 0700);
  EXPECT_EQ(trimmed(ReadText(idDir() + "/claim_code")), code);
  EXPECT_EQ(modeOf(idDir() + "/fingerprint"), 0600);
  EXPECT_EQ(modeOf(idDir() + "/tls"), 0700);
  EXPECT_EQ(modeOf(idDir() + "/tls/cert.pem"), 0600);
  EXPECT_EQ(ReadText(banner()), "Kalvern Quorvex Node \xE2\x80\x94 not yet enrolled\nCLAIM CODE: " +
                                    code + "\nControl plane: " + url_ + "\n\n");
  EXPECT_EQ(modeOf(banner()), 0644);
  waitPending(code);
  EXPECT_EQ(modeOf(statusFile()), 0644);

  auto list = admin({"list"});
  EXPECT_EQ(list.status.code, 0) << list.err;
  EXPECT_TRUE(RE2::PartialMatch(list.out, code + R"( +pending )")) << list.out;

  auto adopt = admin({"adopt", code, "--node-id", "edge-1"});
  EXPECT_EQ(adopt.status.code, 0) << adopt.err;
  EXPECT_EQ(adopt.out, "adopted " + code + " as edge-1\n");
  auto [status, log] = finish(*node);
  EXPECT_EQ(status, 0) << log;
  EXPECT_TRUE(RE2::PartialMatch(log, R"(quorvex-node\[enrol\] \S+ \S+ enrol: adopted as edge-1)"))
      << log;

  EXPECT_EQ(modeOf(identity_), 0600);
  auto doc = base::json::Parse(ReadText(identity_));
  ASSERT_TRUE(doc) << ReadText(identity_);
  EXPECT_EQ((*doc)["node_id"], "edge-1");
  EXPECT_EQ((*doc)["fingerprint"], trimmed(ReadText(idDir() + "/fingerprint")));
  std::string secret = (*doc)["secret"];
  EXPECT_FALSE(secret.empty());
  EXPECT_EQ(log.find(secret), std::string::npos) << "the secret must not be logged";
  EXPECT_EQ(ReadText(statusFile()),
            R"({"state":"approved","claim_code":")" + code + R"(","message":"adopted as edge-1"})");

  // The issued secret pulls the adopted node's desired state.
  auto cp = cpclient::New(url_, "edge-1", secret, dir_ / "ca.pem");
  ASSERT_TRUE(cp.has_value());
  auto desired = (*cp)->PullDesired(base::Context::Background());
  ASSERT_TRUE(desired.has_value()) << desired.error().message();
  EXPECT_EQ(desired->node_id, "edge-1");

  // A second run sees the identity and touches nothing.
  std::vector<std::string> files = {identity_, banner(), statusFile(), idDir() + "/claim_code",
                                    idDir() + "/tls/cert.pem"};
  std::vector<std::int64_t> before;
  for (const auto& f : files) before.push_back(mtimeNs(f));
  auto [again, againLog] = runNode("rw", cpEnv());
  EXPECT_EQ(again, 0);
  EXPECT_TRUE(RE2::FullMatch(againLog,
                             R"(quorvex-node\[enrol\] \S+ \S+ already enrolled as edge-1 )"
                             "\xE2\x80\x94"
                             R"( nothing to do\n)"))
      << againLog;
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(mtimeNs(files[i]), before[i]) << files[i];
}

TEST_F(EnrolE2E, KilledWhileWaitingComesBackWithTheSameIdentity) {
  startDevcp();
  auto [node, announce, code, url] = startNode();
  ASSERT_TRUE(node);
  ASSERT_FALSE(code.empty()) << announce;
  waitPending(code);
  std::map<std::string, std::string> kept;
  for (const char* f : {"claim_code", "fingerprint", "tls/cert.pem", "tls/key.pem"}) {
    kept[f] = ReadText(idDir() + "/" + f);
  }

  node->Signal(SIGTERM);
  auto [status, log] = finish(*node);
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(RE2::PartialMatch(log, R"(quorvex-node\[enrol\] \S+ \S+ enrol: context canceled\n$)"))
      << log;
  // The signal lands in a wait or in a poll; a poll it cuts short is a
  // failed request, reported as such, and the wait after it ends at once.
  std::string st = ReadText(statusFile());
  EXPECT_TRUE(st == R"({"state":"pending","claim_code":")" + code + "\"}" ||
              (st.starts_with(R"({"state":"error","claim_code":")" + code +
                              R"(","message":"enrol status: Get )") &&
               st.ends_with(R"(: context canceled"})")))
      << st;
  EXPECT_FALSE(fs::exists(identity_));

  auto [node2, again, code2, url2] = startNode();
  ASSERT_TRUE(node2);
  ASSERT_FALSE(code2.empty()) << again;
  EXPECT_EQ(code2, code);
  for (const auto& [f, bytes] : kept) EXPECT_EQ(ReadText(idDir() + "/" + f), bytes) << f;
  waitPending(code);
  auto list = admin({"list"});
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 2) << list.out;  // header + one row

  auto reject = admin({"reject", code});
  EXPECT_EQ(reject.out, code + " rejected\n");
  auto [status2, log2] = finish(*node2);
  EXPECT_EQ(status2, 1);
  EXPECT_NE(log2.find("enrol: enrol: adoption rejected by control plane\n"), std::string::npos)
      << log2;
  EXPECT_EQ(ReadText(statusFile()), R"({"state":"rejected","claim_code":")" + code +
                                        R"(","message":"adoption rejected by control plane"})");
  EXPECT_FALSE(fs::exists(identity_));
  // A decided enrolment cannot be decided again.
  EXPECT_EQ(admin({"adopt", code}).status.code, 1);
}

TEST_F(EnrolE2E, EveryFailingStepEndsWithItsLineAndStatus) {
  const std::map<std::string, std::string> noCP = {
      {"QUORVEX_CONTROL_PLANE_URL", "https://127.0.0.1:9/"},
      {"QUORVEX_CP_CA_FILE", dir_ / "no-such-ca.pem"}};
  struct Case {
    std::string name, mode;
    std::function<void()> prepare;
    std::string identityPath;       // as the node sees it
    std::string line;               // the failing step's log line, as a pattern
    std::vector<std::string> made;  // files in the identity directory afterwards
    std::vector<std::string> absent;
  };
  const std::string id = idDir();
  const Case cases[] = {
      {"identity dir",
       "ro",
       [] {},
       "/etc/issue.d/id/node.json",
       "identity dir: mkdir /etc/issue.d/id: read-only file system",
       {},
       {}},
      {"fingerprint",
       "nohw",
       [] {},
       identity_,
       R"(fingerprint: enrol: no stable hardware identifier \(no DMI, NIC MAC, or machine-id\))",
       {},
       {"fingerprint", "claim_code", "tls"}},
      {"claim code",
       "rw",
       [&] { fs::create_directories(id + "/claim_code"); },
       identity_,
       "claim code: enrol: read claim code " + id + "/claim_code: .*",
       {"fingerprint"},
       {"tls"}},
      {"tls identity",
       "rw",
       [&] {
         fs::create_directories(id + "/tls");
         WriteText(id + "/tls/key.pem", "kept as it is");
       },
       identity_,
       "tls identity: enrol: torn TLS identity in " + id +
           R"(/tls \(one of key.pem/cert.pem missing\) \x{2014} restore or wipe the dir)",
       {"fingerprint", "claim_code", "tls/key.pem"},
       {"tls/cert.pem"}},
      {"client, after a read-only banner",
       "ro",
       [] {},
       identity_,
       "enrol client: cpclient: read CA pin .*",
       {"fingerprint", "claim_code", "tls/key.pem", "tls/cert.pem"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "id");
    c.prepare();
    auto env = noCP;
    env["QUORVEX_IDENTITY_PATH"] = c.identityPath;
    auto [status, log] = runNode(c.mode, env);
    EXPECT_EQ(status, 1) << log;
    std::string lastLine = log.substr(log.rfind('\n', log.size() - 2) + 1);
    EXPECT_TRUE(RE2::FullMatch(lastLine, R"(quorvex-node\[enrol\] \S+ \S+ )" + c.line + "\n"))
        << log;
    for (const auto& f : c.made) EXPECT_TRUE(fs::exists(id + "/" + f)) << f;
    for (const auto& f : c.absent) EXPECT_FALSE(fs::exists(id + "/" + f)) << f;
    if (c.name == "tls identity") {
      EXPECT_EQ(ReadText(id + "/tls/key.pem"), "kept as it is");
    }
    if (c.name.starts_with("client")) {
      EXPECT_EQ(ReadText(id + "/tls/key.pem").rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
      EXPECT_TRUE(RE2::PartialMatch(
          log,
          R"(claim banner \(non-fatal\): open /etc/issue.d/kalvern-claim.conf: read-only file system\n)"))
          << log;
    }
  }
}

}  // namespace
}  // namespace quorvex
