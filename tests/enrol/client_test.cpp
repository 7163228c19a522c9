/*
 * Drives the enrolment client against a scripted HTTPS server and checks both halves of the
 * exchange: the request as the server received it, and how the answer is sorted into success, a
 * transient error, a final error or an unknown pending row. Most cases are rows of a table, each
 * with a canned reply and the Outcome it must lead to, which expectOutcome compares with the
 * returned error. The replies for a path are used up in the order they were scripted, so calls
 * must be made in that same order. The last tests cover broken transport, an unusable CA file and
 * the small parsing helpers.
 */
#include "enrol/client.h"

#include <gtest/gtest.h>
#include <functional>

#include "enrol_testserver.h"
#include "support/loopback_port.h"

namespace quorvex::enrol {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::ScriptedCP;

const base::Context kBg = base::Context::Background();

// A loopback URL where nothing listens.
std::string deadURL() {
  return fmt::format("https://127.0.0.1:{}", testsupport::FreeLoopbackPort());
}

// pendingUnknown is a kind of its own: such an error must not be transient, and a final error must
// be neither transient nor pendingUnknown.
enum class Kind { ok, transient, final, pendingUnknown };

// How a call ends: its error's kind, text and retry delay.
struct Outcome {
  Kind kind;
  std::string text{};
  std::chrono::seconds retry{0};
};

// A null err stands for a call that succeeded. Both classifications are compared in each
// direction, so an error that matches two kinds at once fails. The ASSERT leaves only this helper,
// and the calling test goes on.
void expectOutcome(const base::Error* err, const Outcome& want) {
  if (want.kind == Kind::ok) {
    EXPECT_EQ(err, nullptr) << (err ? err->message() : "");
    return;
  }
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->message(), want.text);
  EXPECT_EQ(isTransient(*err), want.kind == Kind::transient);
  EXPECT_EQ(err->Is(ErrPendingUnknown()), want.kind == Kind::pendingUnknown);
  EXPECT_EQ(retryAfterOf(*err), want.retry);
}

TEST(EnrolClientTest, RegisterSendsTheRecordAndClassifiesTheAnswer) {
  // One body well over the 256-byte limit for quoted text and one exactly on it: the first must be
  // cut and marked, the second must come through whole.
  const std::string big(300, 'x');
  const std::string exact(256, 'y');
  struct Case {
    const char* name;
    testsupport::ServerReply reply;
    Outcome want;
    std::string status{};
    std::int64_t pollAfter = 0;
  };
  // Only 202 accepts a registration, so even a well-formed 200 is final. Of the other statuses,
  // 429 and the 5xx ones are transient and 400 is not. Decoding stops after the first JSON value,
  // so trailing bytes do no harm, but an empty body holds no value and fails.
  const Case cases[] = {
      {"accepted",
       Reply(202, R"({"status":"pending","poll_after":30,"extra":1})"),
       {Kind::ok},
       "pending",
       30},
      {"accepted, empty object", Reply(202, "{}"), {Kind::ok}, "", 0},
      {"accepted, trailing bytes not read",
       Reply(202, R"({"poll_after":5} trailing)"),
       {Kind::ok},
       "",
       5},
      {"accepted, empty body", Reply(202, ""), {Kind::final}},
      {"accepted, wrong type", Reply(202, R"({"poll_after":"5"})"), {Kind::final}},
      {"200 is not acceptance",
       Reply(200, R"({"status":"pending"})"),
       {Kind::final, R"(enrol register: status 200: {"status":"pending"})"}},
      {"400", Reply(400, "bad"), {Kind::final, "enrol register: status 400: bad"}},
      {"503 with Retry-After",
       Reply(503, "busy", {{"Retry-After", "120"}}),
       {Kind::transient, "enrol register: status 503: busy", 120s}},
      {"429 without Retry-After",
       Reply(429, ""),
       {Kind::transient, "enrol register: status 429: ", 0s}},
      {"500 with a date",
       Reply(500, exact, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}),
       {Kind::transient, "enrol register: status 500: " + exact, 0s}},
      {"502 long body cut",
       Reply(502, big, {{"Retry-After", "0"}}),
       {Kind::transient, "enrol register: status 502: " + big.substr(0, 256) + "\u2026", 0s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCP cp;
    cp.Script("/api/node/enrol", {c.reply});
    Client client = cp.NewTestClient("///");
    auto r = client.Register(kBg, "KALV-AAAA-BBBB", "fp1", "host-1", "10.0.0.5", "PEM\n");
    // A final outcome without text marks a decoding failure. Only the prefix is compared there,
    // because the rest is the JSON parser's own wording.
    if (c.want.kind == Kind::final && c.want.text.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message().rfind("enrol register: decode body: ", 0), 0u)
          << r.error().message();
      EXPECT_FALSE(isTransient(r.error()));
    } else {
      expectOutcome(r ? nullptr : &r.error(), c.want);
    }
    if (r) {
      EXPECT_EQ(r->Status, c.status);
      EXPECT_EQ(r->PollAfter, c.pollAfter);
    }
    // Exactly one request, even after a 503: the client does not retry by itself and leaves that
    // to its caller.
    auto seen = cp.Requests();
    ASSERT_EQ(seen.size(), 1u);
    const auto& q = seen[0].req;
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.target, "/api/node/enrol");  // one slash however many the base had
    EXPECT_EQ(q.Header("Content-Type"), "application/json");
    EXPECT_EQ(q.Header("Accept"), "application/json");
    EXPECT_EQ(q.Header("Authorization"), "");
    EXPECT_EQ(q.body, R"({"claim_code":"KALV-AAAA-BBBB","fingerprint":"fp1","hostname":"host-1",)"
                      R"("ipv4":"10.0.0.5","tls_cert":"PEM\n"})");
  }
}

TEST(EnrolClientTest, EmptyHostAndAddressAreLeftOut) {
  ScriptedCP cp;
  cp.Script("/api/node/enrol", {Reply(202, "{}")});
  ASSERT_TRUE(cp.NewTestClient().Register(kBg, "C", "F", "", "", ""));
  // hostname and ipv4 disappear when empty, while an empty tls_cert is still sent as a field.
  EXPECT_EQ(cp.Requests().at(0).req.body, R"({"claim_code":"C","fingerprint":"F","tls_cert":""})");
}

TEST(EnrolClientTest, PollClassifiesTheAnswer) {
  struct Case {
    const char* name;
    testsupport::ServerReply reply;
    Outcome want;
    StatusResponse status{};
  };
  // The status rules differ from registration: here 200 is the success and 202 is final. A 404
  // gets a fixed error, so its body "gone" is not quoted. A negative Retry-After counts as no
  // delay.
  const Case cases[] = {
      {"approved",
       Reply(200, R"({"status":"approved","node_id":"n1","node_secret":"s"})"),
       {Kind::ok},
       {"approved", "n1", "s"}},
      {"pending without id",
       Reply(200, R"({"status":"pending"})"),
       {Kind::ok},
       {"pending", "", ""}},
      {"404 means forgotten",
       Reply(404, "gone"),
       {Kind::pendingUnknown, "enrol: pending row unknown to control plane"}},
      {"503 with Retry-After",
       Reply(503, "later", {{"Retry-After", "5"}}),
       {Kind::transient, "enrol status: status 503: later", 5s}},
      {"429 with a negative delay",
       Reply(429, "", {{"Retry-After", "-3"}}),
       {Kind::transient, "enrol status: status 429: ", 0s}},
      {"403 is final", Reply(403, "no"), {Kind::final, "enrol status: status 403: no"}},
      {"202 is final", Reply(202, "{}"), {Kind::final, "enrol status: status 202: {}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCP cp;
    cp.Script("/api/node/enrol/status", {c.reply});
    // PollStatus takes the fingerprint first and the claim code second, the reverse of Register.
    // The fingerprint is chosen to need escaping: "/" becomes %2F, "+" becomes %2B, a space
    // becomes "+", and the two UTF-8 bytes of é become %C3%A9.
    auto r = cp.NewTestClient("/").PollStatus(kBg, "ab/c+d é", "KALV-AAAA-BBBB");
    expectOutcome(r ? nullptr : &r.error(), c.want);
    if (r) {
      EXPECT_EQ(r->Status, c.status.Status);
      EXPECT_EQ(r->NodeID, c.status.NodeID);
      EXPECT_EQ(r->NodeSecret, c.status.NodeSecret);
    }
    // Copied, not bound by reference, because Requests returns a temporary vector that is gone
    // after this statement.
    const auto q = cp.Requests().at(0).req;
    EXPECT_EQ(q.method, "GET");
    EXPECT_EQ(q.target,
              "/api/node/enrol/status?claim_code=KALV-AAAA-BBBB&fingerprint=ab%2Fc%2Bd+%C3%A9");
    EXPECT_EQ(q.Header("Accept"), "application/json");
    EXPECT_EQ(q.Header("Authorization"), "");
  }
}

TEST(EnrolClientTest, UndecodableAndOversizedAnswersAreFinal) {
  ScriptedCP cp;
  // A valid document longer than the 1 MiB read limit is cut and fails.
  std::string huge = R"({"status":"approved","node_id":")" + std::string(kBodyLimit, 'n') + "\"}";
  // The first poll gets valid JSON of the wrong shape. The second gets the huge document: its run
  // of n's alone is as long as the limit, so the cut falls inside the node_id string.
  cp.Script("/api/node/enrol/status", {Reply(200, "[1,2]"), Reply(200, huge)});
  cp.Script("/api/node/enrol", {Reply(202, huge)});
  Client c = cp.NewTestClient();
  for (int i = 0; i < 2; ++i) {
    auto r = c.PollStatus(kBg, "f", "c");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("enrol status: decode body: ", 0), 0u)
        << r.error().message();
    EXPECT_FALSE(isTransient(r.error()));
  }
  auto r = c.Register(kBg, "c", "f", "", "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("enrol register: decode body: ", 0), 0u);
}

TEST(EnrolClientTest, NoResponseIsTransientWithoutDelay) {
  // Creating the client succeeds although nothing listens at the URL; the failure only appears
  // with the first request.
  auto c = NewClient(deadURL(), "");
  ASSERT_TRUE(c);
  auto r = c->Register(kBg, "c", "f", "", "", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(isTransient(r.error()));
  EXPECT_EQ(retryAfterOf(r.error()), 0s);
  EXPECT_EQ(
      r.error().message().rfind("enrol register: Post \"" + c->BaseURL + "/api/node/enrol\": ", 0),
      0u)
      << r.error().message();
  auto p = c->PollStatus(kBg, "f", "c");
  ASSERT_FALSE(p);
  EXPECT_TRUE(isTransient(p.error()));
  EXPECT_EQ(p.error().message().rfind("enrol status: Get \"", 0), 0u) << p.error().message();

  // A cancelled context is a failed request too.
  ScriptedCP cp;
  cp.Script("/api/node/enrol", {Reply(202, "{}")});
  // The context is cancelled before the call, and a good reply is waiting, so only the
  // cancellation can explain the failure.
  auto [ctx, cancel] = base::WithCancel(kBg);
  cancel();
  auto x = cp.NewTestClient().Register(ctx, "c", "f", "", "", "");
  ASSERT_FALSE(x);
  EXPECT_TRUE(isTransient(x.error()));
  EXPECT_NE(x.error().message().find("context canceled"), std::string::npos);
}

// The status line decides even when the body breaks off: what was read of
// the body is all there is.
TEST(EnrolClientTest, BodyCutShortIsClassifiedByItsStatus) {
  // The expected texts below hold the first half of each body: "no no no " has 9 bytes, and 9 / 2
  // = 4 leaves "no n".
  auto cut = [](int status, std::string body) {
    auto r = Reply(status, std::move(body));
    r.cutBody = true;
    return r;
  };
  ScriptedCP cp;
  cp.Script("/api/node/enrol/status", {cut(404, "gone gone "), cut(403, "no no no ")});
  cp.Script("/api/node/enrol", {cut(503, "busy busy "), cut(400, "bad bad ")});
  Client c = cp.NewTestClient();
  // The rows must stay in the order of the scripted replies, 404 before 403 and 503 before 400,
  // since each call takes the next reply of its path. A call reads error() without a check, so it
  // relies on the request failing.
  struct Case {
    const char* name;
    std::function<base::Error()> call;
    Outcome want;  // no retry delay in any of them
  } cases[] = {
      {"poll 404",
       [&] { return c.PollStatus(kBg, "f", "c").error(); },
       {Kind::pendingUnknown, "enrol: pending row unknown to control plane"}},
      {"poll 403",
       [&] { return c.PollStatus(kBg, "f", "c").error(); },
       {Kind::final, "enrol status: status 403: no n"}},
      {"register 503",
       [&] { return c.Register(kBg, "c", "f", "", "", "").error(); },
       {Kind::transient, "enrol register: status 503: busy "}},
      {"register 400",
       [&] { return c.Register(kBg, "c", "f", "", "", "").error(); },
       {Kind::final, "enrol register: status 400: bad "}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    base::Error err = k.call();
    expectOutcome(&err, k.want);
  }
}

TEST(EnrolClientTest, BadCAFileFailsTheClient) {
  testsupport::TempDir d;
  // This file exists and can be read but holds no certificate, which must fail like the missing
  // file, with the path named in the message.
  testsupport::WriteText(d / "empty.pem", "no certificate here\n");
  for (std::string ca : {d / "missing.pem", d / "empty.pem"}) {
    auto c = NewClient("https://127.0.0.1:1", ca);
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().message().find(ca), std::string::npos) << c.error().message();
  }
}

TEST(EnrolClientTest, RetryAfterAndTrunc) {
  struct RA {
    const char* v;
    std::chrono::seconds want;
  };
  // Only a plain decimal number counts: "12s" and " 7" give 0. Values that fit in 64 bits are
  // capped at 3600 s, so 9223372036854775807 gives an hour, while 99999999999999999999 does not
  // fit and gives 0.
  for (auto [v, want] :
       {RA{"120", 120s}, RA{"1", 1s}, RA{"0", 0s}, RA{"-5", 0s}, RA{"", 0s}, RA{"12s", 0s},
        RA{" 7", 0s}, RA{"Wed, 21 Oct 2015 07:28:00 GMT", 0s}, RA{"10000000000", 3600s},
        RA{"9223372036854775807", 3600s}, RA{"99999999999999999999", 0s}}) {
    EXPECT_EQ(parseRetryAfter(v), want) << v;
  }
  // The mark is added on top of the limit: 257 bytes become 256 plus the 3 bytes of the ellipsis,
  // 259 in total.
  EXPECT_EQ(trunc(std::string(256, 'a')), std::string(256, 'a'));
  EXPECT_EQ(trunc(std::string(257, 'a')), std::string(256, 'a') + "\u2026");
  // The cut counts bytes, even inside a character.
  std::string e = std::string(255, 'a') + "\xC3\xA9";
  EXPECT_EQ(trunc(e), std::string(255, 'a') + "\xC3" + "\u2026");
}

}  // namespace
}  // namespace quorvex::enrol
