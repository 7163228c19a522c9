/*
 * Runs the whole enrolment loop, from registration through polling to the saved identity, against
 * a scripted control plane. The Harness ties the pieces together: its server notes the status file
 * at each request, its Sleep hook notes the wait and the status file instead of sleeping, and its
 * callbacks collect log lines and status changes. A test scripts the replies first, then calls
 * Run, which returns only when the enrolment has ended, and afterwards compares these records.
 * That makes the order of events and the length of waits testable without real delays.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "enrol/enrol.h"
#include "enrol/status.h"
#include "enrol_testserver.h"

namespace quorvex::enrol {
namespace {

using namespace quorvex::testsupport;

using namespace std::chrono_literals;
using testing::Reply;
using testing::ScriptedCP;

const std::string kReg = "/api/node/enrol";
const std::string kPoll = "/api/node/enrol/status";
const std::string kCode = "KALV-TEST-0001";

// Goes through the same ToJSON as a Status value, so comparisons check the state, code and message
// in the file, not the JSON layout itself.
std::string statusJSON(const std::string& state, const std::string& msg = "") {
  return ToJSON(Status{state, kCode, msg});
}

// One driver run against a scripted control plane, its waits recorded
// (with the status file as it stood at each wait) instead of slept.
struct Harness {
  // Declared first because the paths below are built from it. Members are destroyed in reverse
  // order, so the directory also outlives the server that reads the status file in it.
  TempDir dir;
  std::string statusPath = dir / "run/quorvex/enrol-status.json";
  std::string identityPath = dir / "node.json";
  // Needs statusPath to be initialised already, so it must stay below it.
  ScriptedCP cp{statusPath};
  std::vector<std::pair<std::chrono::nanoseconds, std::string>> waits;
  std::vector<std::string> logs;
  std::vector<std::string> statuses;  // "state: message", every record in order
  // The sink keeps a pointer to this Harness, so a Harness must not be copied or moved. The clock
  // is fixed, so log lines do not depend on the time of the run.
  base::Logger logger{"t ", [this](std::string_view l) { logs.emplace_back(l); },
                      [] { return std::chrono::system_clock::time_point{}; }};

  // The returned Options point back into this Harness through the logger and the two hooks, so it
  // must outlive the run. Tests change single fields of the result before calling Run.
  Options options() {
    Options o;
    o.Client = cp.NewTestClient();
    o.Fingerprint = "fp-1";
    o.ClaimCode = kCode;
    o.TLSCertPEM = "CERT\n";
    o.Hostname = "edge";
    o.IPv4 = "10.0.0.5";
    o.IdentityPath = identityPath;
    o.StatusPath = statusPath;
    o.Logger = &logger;
    o.OnStatus = [this](const std::string& state, const std::string& msg) {
      statuses.push_back(state + ": " + msg);
    };
    // Returns at once, so a wait of an hour costs nothing. The file is read here because a later
    // status would overwrite what stood in it during this wait.
    o.Sleep = [this](const base::Context&, std::chrono::nanoseconds d) {
      waits.emplace_back(d, ReadText(statusPath));
      // Without real sleeping, a loop that does not end would spin; the 51st wait fails and so
      // stops the run.
      if (waits.size() > 50) return base::Status(base::Fail(base::Error("runaway loop")));
      return base::Status();
    };
    return o;
  }
  std::vector<std::chrono::nanoseconds> waitTimes() const {
    std::vector<std::chrono::nanoseconds> out;
    for (const auto& w : waits) out.push_back(w.first);
    return out;
  }
  bool logged(std::string_view text) const {
    for (const auto& l : logs) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

const std::string kApproved = R"({"status":"approved","node_id":"n-7","node_secret":"s3cret"})";

TEST(EnrolDriverTest, AdoptionWritesTheIdentityOnce) {
  Harness h;
  h.cp.Script(kReg, {Reply(202, R"({"status":"pending","poll_after":0})")});
  // Four polls with three waits between them: the first poll follows the registration without a
  // wait.
  h.cp.Script(kPoll, {Reply(200, R"({"status":"pending"})"), Reply(200, R"({"status":"Approved"})"),
                      Reply(200, R"({"status":""})"), Reply(200, kApproved)});
  // Taken before the run as the lower bound for the enrolment time checked below.
  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(enrol::Run(base::Context::Background(), h.options()));

  // poll_after 0 polls every 10 s; "Approved" and "" count as pending.
  EXPECT_EQ(h.waitTimes(), (std::vector<std::chrono::nanoseconds>{10s, 10s, 10s}));
  for (const auto& w : h.waits) EXPECT_EQ(w.second, statusJSON("pending"));
  auto seen = h.cp.Requests();
  // One registration and four polls. The recorded file contents show that a status is written
  // before the request it announces, not after the answer.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].statusFile, statusJSON("registering"));
  EXPECT_EQ(seen[0].req.body,
            R"({"claim_code":"KALV-TEST-0001","fingerprint":"fp-1","hostname":"edge",)"
            R"("ipv4":"10.0.0.5","tls_cert":"CERT\n"})");
  EXPECT_EQ(seen[1].statusFile, statusJSON("pending"));

  EXPECT_EQ(ReadText(h.statusPath), statusJSON("approved", "adopted as n-7"));
  EXPECT_EQ(Mode(h.statusPath), 0644);
  // The identity file holds the node secret, so only its owner may read it, while the status file
  // is readable by others.
  EXPECT_EQ(Mode(h.identityPath), 0600);
  auto id = LoadIdentity(h.identityPath);
  ASSERT_TRUE(id && id->present);
  EXPECT_EQ(id->identity.NodeID, "n-7");
  EXPECT_EQ(id->identity.Secret, "s3cret");
  EXPECT_EQ(id->identity.Fingerprint, "fp-1");
  const std::string& at = id->identity.EnrolledAt;
  // A time such as 2015-10-21T07:28:00Z has 20 characters. With this fixed width in UTC, comparing
  // the texts below is the same as comparing the times.
  ASSERT_EQ(at.size(), 20u) << at;
  EXPECT_EQ(at.back(), 'Z');
  EXPECT_GE(at, rfc3339UTC(before));
  EXPECT_LE(at, rfc3339UTC(std::chrono::system_clock::now()));
  EXPECT_TRUE(h.logged("enrol: adopted as n-7"));
  // The secret from the approval must not turn up in any log line.
  EXPECT_FALSE(h.logged("s3cret"));
}

TEST(EnrolDriverTest, WaitsHonourFloorsIntervalsAndServerDelays) {
  Harness h;
  // Registration retries wait at least 10 s: a delay of 3 gives 10, 45 stays 45, and a 500 without
  // a delay gives 10. After acceptance the floor is the 30 s interval, so 120 stays 120, 5 becomes
  // 30, and a plain pending answer waits 30.
  h.cp.Script(kReg, {Reply(503, "busy", {{"Retry-After", "3"}}),
                     Reply(503, "busy", {{"Retry-After", "45"}}), Reply(500, "no delay"),
                     Reply(202, R"({"poll_after":30})")});
  h.cp.Script(kPoll, {Reply(503, "later", {{"Retry-After", "120"}}),
                      Reply(429, "slow", {{"Retry-After", "5"}}),
                      Reply(200, R"({"status":"pending"})"), Reply(200, kApproved)});
  ASSERT_TRUE(enrol::Run(base::Context::Background(), h.options()));
  EXPECT_EQ(h.waitTimes(), (std::vector<std::chrono::nanoseconds>{10s, 45s, 10s, 120s, 30s, 30s}));
  // Each failure is in the status file during its wait.
  EXPECT_EQ(h.waits[0].second, statusJSON("error", "enrol register: status 503: busy"));
  // Index 3 is the first wait after registration, because three registration attempts failed
  // before it.
  EXPECT_EQ(h.waits[3].second, statusJSON("error", "enrol status: status 503: later"));
  // A good poll after two failed ones puts "pending" back in place of the error.
  EXPECT_EQ(h.waits[5].second, statusJSON("pending"));
  // "registering" is written once per sequence, not per retry.
  auto seen = h.cp.Requests();
  EXPECT_EQ(seen[1].statusFile, statusJSON("error", "enrol register: status 503: busy"));
  EXPECT_TRUE(h.logged("enrol: register transient: enrol register: status 503: busy"));
  EXPECT_TRUE(h.logged("enrol: transient: enrol status: status 429: slow"));
}

// Delays the control plane asks for are cut to an hour: a huge one neither
// overflows into a busy poll nor parks the node for years.
TEST(EnrolDriverTest, WildDelaysAreClampedToAnHour) {
  struct Case {
    std::string value;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"10000000000", 3600s},
      {"9223372036854775807", 3600s},
      {"3600", 3600s},
      {"-9223372036854775808", 10s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Harness h;
    // The same number is tried as a Retry-After header and as a JSON poll_after, since the two are
    // parsed in different places. The lowest 64-bit value is negative, so it falls back to 10 s in
    // both.
    h.cp.Script(kReg, {Reply(503, "busy", {{"Retry-After", c.value}}),
                       Reply(202, R"({"poll_after":)" + c.value + "}")});
    h.cp.Script(kPoll, {Reply(503, "later", {{"Retry-After", c.value}}),
                        Reply(200, R"({"status":"pending"})"), Reply(200, kApproved)});
    ASSERT_TRUE(enrol::Run(base::Context::Background(), h.options()));
    // Registration retry, poll retry, then the poll interval.
    EXPECT_EQ(h.waitTimes(), (std::vector<std::chrono::nanoseconds>{
                                 std::max<std::chrono::nanoseconds>(c.want, 10s),
                                 std::max<std::chrono::nanoseconds>(c.want, 10s), c.want}));
  }
}

TEST(EnrolDriverTest, ForgottenEnrolmentRegistersAgainAtOnce) {
  Harness h;
  // The second registration returns a different poll_after, so a stale 30 s interval from the
  // first would show in the waits.
  h.cp.Script(kReg, {Reply(202, R"({"poll_after":30})"), Reply(202, R"({"poll_after":-4})")});
  h.cp.Script(kPoll,
              {Reply(404, ""), Reply(200, R"({"status":"pending"})"), Reply(200, kApproved)});
  ASSERT_TRUE(enrol::Run(base::Context::Background(), h.options()));
  auto seen = h.cp.Requests();
  ASSERT_EQ(seen.size(), 5u);
  std::vector<std::string> paths;
  for (const auto& s : seen) paths.push_back(s.path);
  EXPECT_EQ(paths, (std::vector<std::string>{kReg, kPoll, kReg, kPoll, kPoll}));
  // The "re-registering" message is replaced by a plain "registering" before the request goes out,
  // so it is seen only in the recorded statuses below, not in the file at this request.
  EXPECT_EQ(seen[2].statusFile, statusJSON("registering"));
  EXPECT_EQ(seen[3].statusFile, statusJSON("pending"));
  EXPECT_EQ(
      h.statuses,
      (std::vector<std::string>{
          "registering: ", "pending: ", "registering: pending row expired \u2014 re-registering",
          "registering: ", "pending: ", "pending: ", "approved: adopted as n-7"}));
  // No wait before the new registration or its first poll; the new
  // sequence's interval (10 s for a negative poll_after) replaces 30 s.
  EXPECT_EQ(h.waitTimes(), (std::vector<std::chrono::nanoseconds>{10s}));
}

TEST(EnrolDriverTest, RefusalsAndFinalErrorsEndTheRun) {
  struct Case {
    const char* name;
    testsupport::ServerReply reg, poll;
    std::string err;  // exact, or prefix when it ends in ": "
    std::string state, message;
  };
  // An approval needs both node_id and node_secret, and an expired answer stays a refusal even
  // when it carries a node_id. For these refusals the status message is the error text without its
  // "enrol: " prefix; errors from the client go into the file whole. The approval scripted behind
  // the refused registration must not be reached.
  const Case cases[] = {
      {"rejected", Reply(202, "{}"), Reply(200, R"({"status":"rejected"})"),
       "enrol: adoption rejected by control plane", "rejected",
       "adoption rejected by control plane"},
      {"expired", Reply(202, "{}"), Reply(200, R"({"status":"expired","node_id":"x"})"),
       "enrol: adoption expired by control plane", "expired", "adoption expired by control plane"},
      {"approved without secret", Reply(202, "{}"),
       Reply(200, R"({"status":"approved","node_id":"n","node_secret":""})"),
       "enrol: approved payload missing node_id/node_secret", "error",
       "approved payload missing node_id/node_secret"},
      {"approved without id", Reply(202, "{}"),
       Reply(200, R"({"status":"approved","node_secret":"s"})"),
       "enrol: approved payload missing node_id/node_secret", "error",
       "approved payload missing node_id/node_secret"},
      {"registration refused", Reply(403, "forbidden"), Reply(200, kApproved),
       "enrol register: status 403: forbidden", "error", "enrol register: status 403: forbidden"},
      {"undecodable poll", Reply(202, "{}"), Reply(200, "<html>"),
       "enrol status: decode body: ", "error", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.cp.Script(kReg, {c.reg});
    h.cp.Script(kPoll, {c.poll});
    auto st = enrol::Run(base::Context::Background(), h.options());
    ASSERT_FALSE(st);
    if (c.err.ends_with(": ")) {
      EXPECT_EQ(st.error().message().rfind(c.err, 0), 0u) << st.error().message();
      EXPECT_EQ(ReadText(h.statusPath), statusJSON(c.state, st.error().message()));
    } else {
      EXPECT_EQ(st.error().message(), c.err);
      EXPECT_EQ(ReadText(h.statusPath), statusJSON(c.state, c.message));
    }
    // None of these endings may leave an identity behind or wait for another try.
    EXPECT_FALSE(testsupport::Exists(h.identityPath));
    EXPECT_TRUE(h.waits.empty());
  }
}

TEST(EnrolDriverTest, IdentityThatCannotBeSavedIsAnError) {
  Harness h;
  h.cp.Script(kReg, {Reply(202, "{}")});
  h.cp.Script(kPoll, {Reply(200, kApproved)});
  Options o = h.options();
  // The missing parent is not created for the identity, although the one for the status file is.
  // The approval has arrived by then, yet the run must end in "error" and not report an adoption.
  o.IdentityPath = h.dir / "missing-dir/node.json";
  auto st = enrol::Run(base::Context::Background(), o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("enrol: persist identity " + o.IdentityPath + ": ", 0), 0u)
      << st.error().message();
  EXPECT_EQ(ReadText(h.statusPath), statusJSON("error", st.error().message()));
}

TEST(EnrolDriverTest, CancellationDuringAWaitEndsTheRun) {
  Harness h;
  h.cp.Script(kReg, {Reply(202, "{}")});
  h.cp.Script(kPoll, {Reply(200, R"({"status":"pending"})")});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Options o = h.options();
  int waits = 0;
  // Replaces the recording hook, so h.waits stays empty and a local counter is used. The
  // init-capture gives the lambda its own copy of cancel, which is a structured binding.
  o.Sleep = [&, cancel = cancel](const base::Context& c, std::chrono::nanoseconds d) {
    ++waits;
    cancel();               // the signal arrives during the wait
    return sleepCtx(c, d);  // d is 10 s: returns at once only because of the cancel
  };
  auto st = enrol::Run(ctx, o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_EQ(waits, 1);
  // Cancellation is not recorded as a failure: the file keeps the state from before the wait.
  EXPECT_EQ(ReadText(h.statusPath), statusJSON("pending"));
}

TEST(EnrolDriverTest, NoStatusPathWritesNothingAndNoLoggerIsSilent) {
  Harness h;
  // The 503 forces a failure and a retry, which would normally be both logged and written to the
  // status file.
  h.cp.Script(kReg, {Reply(503, "x"), Reply(202, "{}")});
  h.cp.Script(kPoll, {Reply(200, kApproved)});
  Options o = h.options();
  o.StatusPath = "";
  o.Logger = nullptr;
  ASSERT_TRUE(enrol::Run(base::Context::Background(), o));
  // With no status path, not even its parent directory may appear.
  EXPECT_FALSE(testsupport::Exists(h.dir / "run"));
  EXPECT_TRUE(h.logs.empty());
  EXPECT_TRUE(testsupport::Exists(h.identityPath));
}

TEST(EnrolDriverTest, StatusWriteFailureIsLoggedAndIgnored) {
  Harness h;
  h.cp.Script(kReg, {Reply(202, "{}")});
  h.cp.Script(kPoll, {Reply(200, kApproved)});
  // A regular file in place of the parent directory makes the status writes fail, while the
  // identity path stays usable.
  testsupport::WriteText(h.dir / "file", "x");
  Options o = h.options();
  o.StatusPath = h.dir / "file/enrol-status.json";
  // The status file only informs, so failing to write it must not cost the node its adoption.
  ASSERT_TRUE(enrol::Run(base::Context::Background(), o));
  EXPECT_TRUE(h.logged("enrol: status write: mkdir "));
  EXPECT_TRUE(testsupport::Exists(h.identityPath));
}

TEST(EnrolDriverTest, SleepCtxWaitsOrStopsWithTheContext) {
  EXPECT_TRUE(sleepCtx(base::Context::Background(), 1ms));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The context is already cancelled, so this must return at once; otherwise the test would hang
  // for an hour.
  auto st = sleepCtx(ctx, std::chrono::hours(1));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrCanceled()));
  EXPECT_EQ(maxDur(3s, 10s), 10s);
  // The server's delay wins when it is above the floor. An error that is not transient carries no
  // delay, so the next line gets the floor of 10 s.
  EXPECT_EQ(transientBackoff(10s, makeTransient(base::Error("x"), 45s)), 45s);
  EXPECT_EQ(transientBackoff(10s, base::Error("final")), 10s);
}

}  // namespace
}  // namespace quorvex::enrol
