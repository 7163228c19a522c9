// quorvex-devcp run as a process and spoken to with curl.
#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "process/subprocess.h"
#include "support/devcp_process.h"

namespace quorvex {
namespace {

using testsupport::DevcpProcess;
using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

// Starts the quorvex-devcp binary as a child process and checks what it answers over HTTP, what it
// leaves in files and what it logs or prints. The fixtures write a config and desired files into a
// temporary directory, start the process there, and compare the status and body of each call as
// text. Every test has its own directory and process, so nothing carries over between tests, but
// the requests inside one test build on each other and their order matters. The flag test launches
// the binary directly instead, because its invocations end without serving.
const std::string kBinary = testsupport::DevcpBinary();

// Two configured nodes share one desired file: n1 has a secret and n2 has an empty one, so n2
// exists only to show that an empty secret admits nobody.
class DevcpTest : public ::testing::Test {
 protected:
  // Both files must be on disk before the process is started on the directory.
  void SetUp() override {
    WriteText(dir_ / "cfg.json", R"({"nodes":[{"id":"n1","secret":"s3cret","desired":"n1.json"},)"
                                 R"({"id":"n2","secret":"","desired":"n1.json"}]})");
    WriteText(dir_ / "n1.json", desired_);
    devcp_ = std::make_unique<DevcpProcess>(dir_, std::vector<std::string>{});
    // A fatal failure in SetUp makes gtest skip the test body, so no request goes to a process
    // that never reported a port.
    ASSERT_NE(devcp_->Port(), 0);
  }

  // The status comes back as text, which is why the tests compare it with "200" and not 200. A
  // nullopt auth is the request without an Authorization header, which differs from "Bearer " with
  // nothing after it.
  std::pair<std::string, std::string> call(std::string method, std::string path,
                                           std::optional<std::string> auth, std::string body = "") {
    return devcp_->Call(method, path, auth, body);
  }
  // Ends the process and returns its log, so it has to come after the last call of a test.
  std::string stop() { return devcp_->Stop(); }

  // Members are destroyed in reverse order, so with dir_ declared first the process handle goes
  // away while its directory still exists.
  TempDir dir_;
  // Written to disk verbatim and compared verbatim with the reply, so a server that parsed and
  // reprinted the document could fail on spacing or member order alone.
  std::string desired_ = R"({"node_id":"n1","pipelines":[],"settings":null})";
  std::unique_ptr<DevcpProcess> devcp_;
};

TEST_F(DevcpTest, DesiredNeedsTheNodesBearer) {
  struct Case {
    std::string name, path;
    std::optional<std::string> auth;
    std::string status, body;
  };
  // The near misses matter most. "Bearer s3cre" is one character short, so a prefix comparison
  // would admit it. "Bearer " for n2 is exactly the scheme plus n2's empty secret, so plain string
  // equality would admit that. An unknown node gets the same 401 and body as a wrong secret, so
  // the reply does not tell which ids exist.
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
  // The path and bearer are the ones that gave 200 above, so the 405 can only come from the
  // method.
  auto [status, body] = call("POST", "/api/node/n1/desired", "Bearer s3cret", "{}");
  EXPECT_EQ(status, "405");
}

TEST_F(DevcpTest, DesiredIsReadAgainWhenTheFileChanges) {
  EXPECT_EQ(call("GET", "/api/node/n1/desired", "Bearer s3cret").second, desired_);
  // A half-written file does not replace the last good document.
  WriteText(dir_ / "n1.json", "{\"node_id\":");
  // The file on disk no longer holds this text, so the reply has to come from the copy the process
  // kept.
  EXPECT_EQ(call("GET", "/api/node/n1/desired", "Bearer s3cret").second, desired_);
  std::string next = R"({"node_id":"n1","pipelines":[{"id":"p1"}]})";
  WriteText(dir_ / "n1.json", next);
  EXPECT_EQ(call("GET", "/api/node/n1/desired", "Bearer s3cret").second, next);
  // The log line proves the middle pull really looked at the broken file; without it, a server
  // that had simply not reread the file would pass that step too.
  std::string log = stop();
  EXPECT_NE(log.find("is not a JSON object; keeping the previous one"), std::string::npos) << log;
}

TEST_F(DevcpTest, ReportsAreKeptAndReadBack) {
  // With the right bearer but nothing posted yet, the answer is 404 and not an empty report.
  EXPECT_EQ(call("GET", "/admin/node/n1/health", "Bearer s3cret").first, "404");
  std::string health = R"({"node_id":"n1","ts":1700000000,"load":0.5})";
  // This first report is there to be replaced: the read below must return the second one, not this
  // one or both.
  EXPECT_EQ(call("POST", "/api/node/n1/health", "Bearer s3cret", R"({"ts":1})").first, "204");
  EXPECT_EQ(call("POST", "/api/node/n1/health", "Bearer s3cret", health).first, "204");
  EXPECT_EQ(call("POST", "/api/node/n1/caps", "Bearer s3cret", R"({"gpus":[]})").first, "204");
  // Refused after a good report was stored, so the read that follows also shows that a failed post
  // does not overwrite it.
  EXPECT_EQ(call("POST", "/api/node/n1/health", "Bearer s3cret", "not json").first, "400");
  EXPECT_EQ(call("POST", "/api/node/n1/health", std::nullopt, health).first, "401");

  auto [status, body] = call("GET", "/admin/node/n1/health", "Bearer s3cret");
  EXPECT_EQ(status, "200");
  EXPECT_EQ(body, health);  // the latest one, byte for byte
  // Health and caps are stored separately; posting caps after health replaced neither.
  EXPECT_EQ(call("GET", "/admin/node/n1/caps", "Bearer s3cret").second, R"({"gpus":[]})");
  EXPECT_EQ(call("GET", "/admin/node/n1/health", std::nullopt).first, "401");

  std::string log = stop();
  EXPECT_NE(log.find("health from n1: " + std::to_string(health.size()) + " bytes"),
            std::string::npos)
      << log;
  // The secret travelled in the bearer of the requests above, so a process that logged its headers
  // would be caught here.
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << "the secret must never be logged";
}

// A report is kept only when its members have the contract's types: the
// console draws what is kept, so a string where a count belongs never gets
// that far.
TEST_F(DevcpTest, ReportsOfTheWrongTypesAreRefused) {
  // The baseline for the cases below: a whole number such as 5 is accepted for uptime_seconds, and
  // an empty input object is fine.
  const std::string good =
      R"({"node_id":"n1","streams":[{"pipeline_id":"p","uptime_seconds":5,"input":{}}]})";
  ASSERT_EQ(call("POST", "/api/node/n1/health", "Bearer s3cret", good).first, "204");
  ASSERT_EQ(call("POST", "/api/node/n1/caps", "Bearer s3cret", R"({"caps":[]})").first, "204");
  struct Case {
    const char* name;
    std::string call, body;
  };
  // Each body is well-formed JSON, so the 400 comes from the type check and not from the parser.
  // The checks reach into nested members, as with the 7 inside node.gpus. A node_id may be absent,
  // as in the caps report accepted above, but not a number.
  const Case cases[] = {
      {"markup for a count", "health",
       R"({"node_id":"n1","streams":[{"pipeline_id":"p","uptime_seconds":)"
       R"("<img src=x onerror=alert(1)>"}]})"},
      {"a fraction for a count", "health",
       R"({"node_id":"n1","streams":[{"pipeline_id":"p","uptime_seconds":5.5}]})"},
      {"streams as an object", "health", R"({"node_id":"n1","streams":{"p":{}}})"},
      {"streams as a string", "health", R"({"node_id":"n1","streams":"p"})"},
      {"a load as text", "health", R"({"node_id":"n1","node":{"load1":"high"}})"},
      {"a GPU that is a number", "health", R"({"node_id":"n1","node":{"gpus":[7]}})"},
      {"a node id that is a number", "health", R"({"node_id":1})"},
      {"codecs as a string", "caps", R"({"node_id":"n1","caps":[{"codecs":"h264"}]})"},
      {"interfaces as an object", "caps", R"({"node_id":"n1","interfaces":{"name":"lo"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, body] = call("POST", "/api/node/n1/" + c.call, "Bearer s3cret", c.body);
    EXPECT_EQ(status, "400");
    // The prefix names the kind of report, for example "health report: ", which tells this refusal
    // from a 400 with another cause.
    EXPECT_TRUE(body.starts_with(c.call + " report: ")) << body;
  }
  // The last good reports are the ones kept.
  EXPECT_EQ(call("GET", "/admin/node/n1/health", "Bearer s3cret").second, good);
  EXPECT_EQ(call("GET", "/admin/node/n1/caps", "Bearer s3cret").second, R"({"caps":[]})");
}

// "Raise generation" only ever raises: a generation it cannot raise (the
// largest, or one that is not a whole number) is refused and left as it was,
// and the file keeps the mode the operator gave it.
TEST(DevcpConsoleEditTest, RaiseRefusesWhatItCannotRaiseAndKeepsTheFileMode) {
  TempDir dir;
  WriteText(dir / "cfg.json", R"({"nodes":[{"id":"n1","secret":"s","desired":"n1.json"}]})");
  // The process itself writes the admin token to the path given here, so the file can be read only
  // once the process is up, after the port check.
  DevcpProcess devcp(dir, {"--admin-token-file", dir / "admin"});
  ASSERT_NE(devcp.Port(), 0);
  std::string token = ReadText(dir / "admin");
  // The file ends with one character that is not part of the token, so the last one is cut off
  // before the bearer is built.
  const std::string auth = "Bearer " + token.substr(0, token.size() - 1);
  const std::string path = dir / "n1.json";
  // st_mode also carries the file type: a regular file with mode 0664 reads as 0100664. The mask
  // leaves only the permission bits, so the result compares directly with 0664.
  auto mode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  };
  struct Case {
    std::string generation;  // as written in the file; "" leaves it out
    std::string status;
    std::string after;  // the generation in the file afterwards
  };
  // 9223372036854775807 is the largest signed 64-bit value, so adding one would overflow; one less
  // is the last that can be raised. 18446744073709551615 fits only an unsigned 64-bit integer. 5.0
  // is refused although its value is whole, because it is written as a fraction. A missing
  // generation counts as 0 and becomes 1.
  const Case cases[] = {
      {"9223372036854775807", "409", "9223372036854775807"},
      {"18446744073709551615", "409", "18446744073709551615"},
      {"5.0", "409", "5.0"},
      {"\"5\"", "409", "\"5\""},
      {"true", "409", "true"},
      {"9223372036854775806", "200", "9223372036854775807"},
      {"4", "200", "5"},
      {"", "200", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("generation " + c.generation);
    // The generation is spliced in as raw text so that 5.0 or a quoted "5" reaches the file
    // exactly as typed. "4" gives {"id":"p","generation":4}, and the empty string gives just
    // {"id":"p"}.
    std::string gen = c.generation.empty() ? "" : R"(,"generation":)" + c.generation;
    std::string doc = R"({"node_id":"n1","pipelines":[{"id":"p")" + gen + "}]}";
    // The file changes beneath one running process in every round, so a raise has to work from the
    // current content and not from what an earlier round left in memory.
    WriteText(path, doc);
    // Group write is the telling bit: a replacement file created under the common umask 022 would
    // come out as 0644, and the check at the end of the round would fail.
    ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
    auto [status, body] = devcp.Call("POST", "/console/api/nodes/n1/channels/p/raise", auth);
    EXPECT_EQ(status, c.status) << body;
    if (c.status == "409") {
      EXPECT_NE(body.find("generation"), std::string::npos) << body;
      // A refusal must leave the file identical byte for byte, not merely equal once parsed.
      EXPECT_EQ(ReadText(path), doc);
    } else {
      auto now = base::json::Parse(ReadText(path));
      ASSERT_TRUE(now.has_value());
      // Comparing the dumped text and not the number keeps 5 and 5.0 apart, and avoids any
      // conversion of values near the 64-bit limit.
      EXPECT_EQ((*now)["pipelines"][0]["generation"].dump(), c.after);
    }
    EXPECT_EQ(mode(), 0664u);
  }
}

TEST(DevcpFlagsTest, BadInvocationsExitWithUsage) {
  TempDir dir;
  // A usable config, so the cases that name it fail because of their flags and not because of the
  // file. bad.json parses as JSON but has an object where the node list belongs.
  WriteText(dir / "cfg.json", R"({"nodes":[{"id":"n1","secret":"x"}]})");
  WriteText(dir / "bad.json", R"({"nodes":{}})");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;    // expected in stderr; for status 0, how stdout starts
    // Left empty, it checks nothing, since searching for an empty string succeeds at position 0.
    std::string line = "";  // a line stdout must also hold (status 0)
  };
  // Exit code 2 covers wrong flags, unreadable or malformed configs and a missing token file
  // alike, so the message is what tells the cases apart. A case has to be complete up to the fault
  // it tests: the adopt case gives every connection flag so that only the claim code is lacking.
  const Case cases[] = {
      {{"--help"},
       0,
       "usage: quorvex-devcp --config FILE --ca-out FILE",
       "\n  --help            show this text\n"},
      {{"--config", dir / "cfg.json"}, 2, "--config and --ca-out are required"},
      {{"--config", dir / "cfg.json", "--ca-out", dir / "ca.pem", "--listen", "0.0.0.0:0"},
       2,
       "only loopback addresses are served"},
      {{"--config", dir / "bad.json", "--ca-out", dir / "ca.pem"}, 2, "devcp: config"},
      {{"--config", dir / "missing.json", "--ca-out", dir / "ca.pem"}, 2, "devcp: config"},
      {{"--bogus"}, 2, "unknown flag --bogus"},
      {{"enrol", "--help"}, 0, "usage: quorvex-devcp enrol list   --url URL"},
      {{"enrol"}, 2, "quorvex-devcp enrol: a verb is required"},
      {{"enrol", "approve", "KALV-1"}, 2, "unknown verb approve"},
      {{"enrol", "adopt", "--url", "https://127.0.0.1:1", "--ca", "c", "--admin-token-file", "t"},
       2,
       "adopt needs one claim code"},
      {{"enrol", "list"}, 2, "--url, --ca and --admin-token-file are required"},
      {{"enrol", "list", "--url", "https://127.0.0.1:1", "--ca", "c", "--admin-token-file",
        dir / "missing-token"},
       2,
       "admin token: open " + (dir / "missing-token")},
      {{"--config", dir / "cfg.json", "--ca-out", dir / "ca.pem", "--poll-after", "5s"},
       2,
       "--poll-after 5s: not a whole number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    process::SpawnOptions o;
    o.argv = {kBinary};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    // Nothing passed here sets a time limit, so add only invocations that exit by themselves and
    // do not start serving.
    auto r = process::Capture(base::Context::Background(), std::move(o));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status.code, c.code);
    // The two streams are exclusive: help goes to stdout with stderr empty, errors go to stderr
    // with stdout empty, so a script reading stdout never takes an error for output.
    if (c.code == 0) {
      EXPECT_EQ(r->err, "");
      EXPECT_TRUE(r->out.starts_with(c.message)) << r->out;
      EXPECT_NE(r->out.find(c.line), std::string::npos) << r->out;
    } else {
      EXPECT_NE(r->err.find(c.message), std::string::npos) << r->err;
      EXPECT_EQ(r->out, "");
    }
  }
}

}  // namespace
}  // namespace quorvex

namespace quorvex {
namespace {

// Enrolment routes: a node is known only by its claim code and fingerprint
// until an operator, holding the admin token, decides.
class DevcpEnrolTest : public ::testing::Test {
 protected:
  // The node list starts empty, so edge-9 can come into being only through adoption. Its desired
  // file is written beforehand, ready for an adoption to name it.
  void SetUp() override {
    WriteText(dir_ / "cfg.json", R"({"nodes":[]})");
    WriteText(dir_ / "edge.json", R"({"node_id":"edge-9","pipelines":[{"id":"p"}]})");
    // The 7 is passed so that a test can find it again as poll_after in the registration reply,
    // which shows the flag takes effect.
    devcp_ = std::make_unique<DevcpProcess>(
        dir_, std::vector<std::string>{"--admin-token-file", dir_ / "admin", "--poll-after", "7"});
    ASSERT_NE(devcp_->Port(), 0);
    token_ = ReadText(dir_ / "admin");
    // Drops the character that ends the file. pop_back on an empty string is undefined, so this
    // relies on the token being written by the time the port is known.
    token_.pop_back();
  }

  std::pair<std::string, std::string> call(std::string method, std::string path,
                                           std::optional<std::string> auth, std::string body = "") {
    return devcp_->Call(method, path, auth, body);
  }

  TempDir dir_;
  std::unique_ptr<DevcpProcess> devcp_;
  std::string token_;
};

// The certificate is the plain text "PEM" and registration still succeeds, so only its presence
// counts at this stage. The hostname is optional: a later registration leaves it out and is
// accepted.
constexpr const char* kReg =
    R"({"claim_code":"KALV-AAAA-0001","fingerprint":"fp1","hostname":"h","tls_cert":"PEM"})";
// Has to repeat the claim code and fingerprint of kReg, because a poll finds its row only by the
// two together.
constexpr const char* kPoll = "/api/node/enrol/status?claim_code=KALV-AAAA-0001&fingerprint=fp1";

TEST_F(DevcpEnrolTest, RegistrationAndPollNeedTheWholePair) {
  auto [st, body] = call("POST", "/api/node/enrol", std::nullopt, kReg);
  EXPECT_EQ(st, "202");
  EXPECT_EQ(body, R"({"status":"pending","poll_after":7})");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  // The poll reply carries no poll_after, unlike the registration reply.
  EXPECT_EQ(call("GET", kPoll, std::nullopt),
            (std::pair<std::string, std::string>{"200", R"({"status":"pending"})"}));
  struct Case {
    const char* name;
    std::string method, path, body, status;
  };
  // A second machine registering under a taken code gets 409, while a poll with the wrong
  // fingerprint gets the same 404 as one for an unknown code, so polling does not reveal which
  // codes are in use.
  const Case cases[] = {
      {"same code, other machine", "POST", "/api/node/enrol",
       R"({"claim_code":"KALV-AAAA-0001","fingerprint":"fp2","tls_cert":"PEM"})", "409"},
      {"no certificate", "POST", "/api/node/enrol",
       R"({"claim_code":"KALV-AAAA-0002","fingerprint":"fp2"})", "400"},
      {"not JSON", "POST", "/api/node/enrol", "claim", "400"},
      {"poll with another fingerprint", "GET",
       "/api/node/enrol/status?claim_code=KALV-AAAA-0001&fingerprint=fp2", "", "404"},
      {"poll without fingerprint", "GET", "/api/node/enrol/status?claim_code=KALV-AAAA-0001", "",
       "404"},
      {"poll for an unknown code", "GET", "/api/node/enrol/status?claim_code=X&fingerprint=fp1", "",
       "404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.method, c.path, std::nullopt, c.body).first, c.status);
  }
  // The rejected takeover left the first machine's row as it was.
  EXPECT_EQ(call("GET", kPoll, std::nullopt).second, R"({"status":"pending"})");
}

TEST_F(DevcpEnrolTest, AdminRoutesNeedTheTokenAndAdoptionIssuesAWorkingSecret) {
  ASSERT_EQ(call("POST", "/api/node/enrol", std::nullopt, kReg).first, "202");
  const std::string adopt =
      R"({"claim_code":"KALV-AAAA-0001","node_id":"edge-9","desired":"edge.json"})";
  // No header, a wrong token, and the right token without its "Bearer " scheme.
  for (std::optional<std::string> bad :
       {std::optional<std::string>(), std::optional<std::string>("Bearer wrong"),
        std::optional<std::string>(token_)}) {
    EXPECT_EQ(call("GET", "/admin/enrol", bad).first, "401");
    // The body is one that would succeed with the right token. The adoption further down still
    // finds the row pending, so none of these attempts took effect.
    EXPECT_EQ(call("POST", "/admin/enrol/adopt", bad, adopt).first, "401");
  }
  std::string auth = "Bearer " + token_;
  auto [lst, list] = call("GET", "/admin/enrol", auth);
  EXPECT_EQ(lst, "200");
  // Matched as raw text, so the test depends on the order in which the listing writes these
  // members.
  EXPECT_NE(list.find(R"("claim_code":"KALV-AAAA-0001","state":"pending","fingerprint":"fp1")"),
            std::string::npos)
      << list;
  EXPECT_EQ(call("POST", "/admin/enrol/adopt", auth, R"({"claim_code":"KALV-NONE-0000"})").first,
            "404");

  auto [ast, adopted] = call("POST", "/admin/enrol/adopt", auth, adopt);
  EXPECT_EQ(ast, "200");
  EXPECT_EQ(adopted, R"({"claim_code":"KALV-AAAA-0001","state":"approved","node_id":"edge-9"})");
  // An approved row is final: rejecting it afterwards is a conflict, not a change of mind.
  EXPECT_EQ(call("POST", "/admin/enrol/reject", auth, R"({"claim_code":"KALV-AAAA-0001"})").first,
            "409");

  // The machine collects its secret with no bearer at all; the claim code and fingerprint are what
  // identify it.
  auto [pst, poll] = call("GET", kPoll, std::nullopt);
  EXPECT_EQ(pst, "200");
  auto doc = base::json::Parse(poll);
  ASSERT_TRUE(doc) << poll;
  EXPECT_EQ((*doc)["status"], "approved");
  EXPECT_EQ((*doc)["node_id"], "edge-9");
  std::string secret = (*doc)["node_secret"];
  EXPECT_EQ(secret.size(), 64u);
  // The issued secret, and only it, pulls the adopted node's document.
  EXPECT_EQ(call("GET", "/api/node/edge-9/desired", "Bearer " + secret).second,
            R"({"node_id":"edge-9","pipelines":[{"id":"p"}]})");
  // The admin token does not double as a node secret.
  EXPECT_EQ(call("GET", "/api/node/edge-9/desired", auth).first, "401");
  // A second adoption under a taken id is refused.
  ASSERT_EQ(call("POST", "/api/node/enrol", std::nullopt,
                 R"({"claim_code":"KALV-AAAA-0002","fingerprint":"fp2","tls_cert":"P"})")
                .first,
            "202");
  EXPECT_EQ(call("POST", "/admin/enrol/adopt", auth,
                 R"({"claim_code":"KALV-AAAA-0002","node_id":"edge-9"})")
                .first,
            "409");
  // The empty node_id shows that the refused adoption left nothing of edge-9 on this row.
  EXPECT_EQ(call("POST", "/admin/enrol/expire", auth, R"({"claim_code":"KALV-AAAA-0002"})").second,
            R"({"claim_code":"KALV-AAAA-0002","state":"expired","node_id":""})");
  // An expired row still answers its own pair with a status, so the waiting machine learns the
  // outcome instead of getting the 404 of an unknown code.
  EXPECT_EQ(
      call("GET", "/api/node/enrol/status?claim_code=KALV-AAAA-0002&fingerprint=fp2", std::nullopt)
          .second,
      R"({"status":"expired"})");
}

// The console's data routes: the admin token, and edits of a desired file
// that keep what the tool does not know.
TEST_F(DevcpEnrolTest, ConsoleRoutesNeedTheTokenAndEditTheDesiredFile) {
  ASSERT_EQ(call("POST", "/api/node/enrol", std::nullopt, kReg).first, "202");
  const std::string bearer = "Bearer " + token_;
  // "future" and "x" stand for members the tool does not know; both must survive the edits below.
  WriteText(dir_ / "edge.json",
            R"({"node_id":"edge-9","future":1,"pipelines":[{"id":"p","generation":4,"x":[1]}]})");
  ASSERT_EQ(call("POST", "/admin/enrol/adopt", bearer,
                 R"({"claim_code":"KALV-AAAA-0001","node_id":"edge-9","desired":"edge.json"})")
                .first,
            "200");
  for (std::optional<std::string> bad :
       {std::optional<std::string>(), std::optional<std::string>("Bearer wrong"),
        std::optional<std::string>(token_)}) {
    EXPECT_EQ(call("GET", "/console/api/state", bad).first, "401");
    // These attempts must not touch the file: generation starts at 4 and is expected to be 5 at
    // the end, which leaves room for exactly one raise.
    EXPECT_EQ(call("POST", "/console/api/nodes/edge-9/channels/p/raise", bad).first, "401");
    EXPECT_EQ(call("GET", "/console/api/nodes/edge-9/preview/one/index.m3u8", bad).first, "401");
  }
  struct Case {
    const char* name;
    std::string method, path, status;
  };
  // The cases run in order on one file, and only the first two change it. In the preview case %2F
  // is an encoded slash, so the file name would decode to a/b; it is refused with 400 as a bad
  // name, not looked up.
  const Case cases[] = {
      {"raise", "POST", "/console/api/nodes/edge-9/channels/p/raise", "200"},
      {"stop", "POST", "/console/api/nodes/edge-9/channels/p/stop", "200"},
      {"unknown pipeline", "POST", "/console/api/nodes/edge-9/channels/q/raise", "409"},
      {"unknown action", "POST", "/console/api/nodes/edge-9/channels/p/delete", "409"},
      {"unknown node", "POST", "/console/api/nodes/nope/channels/p/raise", "409"},
      {"edit by GET", "GET", "/console/api/nodes/edge-9/channels/p/raise", "405"},
      {"preview without an endpoint", "POST", "/console/api/nodes/edge-9/preview/one", "409"},
      {"preview file outside the channel", "GET", "/console/api/nodes/edge-9/preview/one/a%2Fb",
       "400"},
      {"unknown route", "GET", "/console/api/nodes/edge-9", "404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.method, c.path, bearer).first, c.status);
  }
  auto doc = base::json::Parse(ReadText(dir_ / "edge.json"));
  ASSERT_TRUE(doc.has_value());
  // Compares whole parsed documents, so a lost or added member fails while formatting does not
  // matter. The stop added a command and left the generation at the 5 the raise had set.
  EXPECT_EQ(*doc,
            base::json::Value::parse(R"({"node_id":"edge-9","future":1,"pipelines":)"
                                     R"([{"id":"p","generation":5,"x":[1],"command":"stop"}]})"));
  auto [st, state] = call("GET", "/console/api/state", bearer);
  EXPECT_EQ(st, "200");
  auto s = base::json::Parse(state);
  ASSERT_TRUE(s.has_value()) << state;
  ASSERT_EQ((*s)["nodes"].size(), 1u);
  // The state has to show the document as edited, not as it was when the node was adopted.
  EXPECT_EQ((*s)["nodes"][0]["desired"]["pipelines"][0]["command"], "stop");
  // The page itself needs no token: it asks for one.
  EXPECT_EQ(call("GET", "/console/", std::nullopt).first, "200");
}

TEST(DevcpEnrolOffTest, AdminRoutesAreOffWithoutAToken) {
  TempDir dir;
  WriteText(dir / "cfg.json", R"({"nodes":[]})");
  DevcpProcess devcp(dir, {});
  ASSERT_NE(devcp.Port(), 0);
  // With no admin token set, "Bearer " followed by nothing is what an empty token would match. The
  // 404 instead of 401 shows that the routes are not served at all.
  EXPECT_EQ(devcp.Call("GET", "/admin/enrol", "Bearer ").first, "404");
}

}  // namespace
}  // namespace quorvex
