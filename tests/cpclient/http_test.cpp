/*
 * Drives the control plane client through a scripted transport, then through real local servers,
 * with and without a pinned CA. The scripted fixture replaces both the transport and the sleep
 * function, so tests see the requests sent, the body bytes taken and the waits asked for without
 * any real delay. A pull goes out once and reports its error at once; a post is repeated with
 * growing waits, always with the same body. Error texts are compared exactly or by prefix, and
 * several are searched for the secret, which must not show up in them.
 */
#include "cpclient/http.h"

// Replies and cases are written with designated initializers that leave
// members at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <mutex>

#include "cpclient/pinned.h"
#include "support/https_peer.h"
#include "support/tempdir.h"

namespace quorvex::cpclient {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Tests search error texts for this value, so it must not occur in a URL, path or reply body used
// here.
constexpr const char* kSecret = "s3cret-token";

// Answers from a script, records every request and how much of each body
// the client took.
class FakeTransport final : public http::RoundTripper {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::optional<base::Error> err;  // a transport failure instead of a response
  };

  // Needs at least one reply, since RoundTrip takes the front without a check.
  explicit FakeTransport(std::vector<Reply> replies) : replies_(replies.begin(), replies.end()) {}

  base::Result<http::Response> RoundTrip(const base::Context&, const http::Request& req,
                                         const http::BodyFunc& body) override {
    Reply rep;
    {
      // The lock covers only the record and the script; the body callback further down runs
      // without it.
      std::lock_guard lk(mu_);
      requests_.push_back(req);
      rep = replies_.front();
      // The last reply is kept and answers every later request. A script of one 500 is thus a
      // server that keeps failing, while 500, 500, 200 fails twice and then goes on succeeding.
      if (replies_.size() > 1) replies_.pop_front();
    }
    // Such a request is in requests_ but gets no entry in fed_, so the two lists match by index
    // only while no request fails in the transport or in the body callback.
    if (rep.err) return base::Fail(http::RequestError(req, *rep.err));
    http::Response head;
    head.status = rep.status;
    std::size_t fed = 0;
    // Feeds chunks of at most 100 bytes and counts a chunk before the client sees it, so the chunk
    // at which the client stops is included. An empty body never reaches the callback.
    while (fed < rep.body.size()) {
      std::string_view chunk = std::string_view(rep.body).substr(fed, 100);
      fed += chunk.size();
      auto s = body(head, chunk);
      if (!s) {
        // The stop error is the client's way to say it has read enough: the response still counts
        // as received. Any other callback error fails the request.
        if (s.error().Is(http::ErrStopBody())) break;
        return base::Fail(s.error());
      }
    }
    std::lock_guard lk(mu_);
    fed_.push_back(fed);
    return head;
  }

  // Returns a copy taken under the lock, so a test can keep it while more requests come in.
  std::vector<http::Request> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::vector<std::size_t> fed() {
    std::lock_guard lk(mu_);
    return fed_;
  }

 private:
  std::mutex mu_;
  std::deque<Reply> replies_;
  std::vector<http::Request> requests_;
  std::vector<std::size_t> fed_;
};

struct Fixture {
  std::shared_ptr<FakeTransport> transport;
  HTTP client;
  std::vector<std::chrono::nanoseconds> slept;

  // The sleep hook captures this, so a Fixture must stay where it was built. Retries and Backoff
  // keep their defaults, which is where the three requests and the 500ms and 1s waits expected
  // below come from.
  explicit Fixture(std::vector<FakeTransport::Reply> replies, std::string base = "https://cp",
                   std::string node = "n1")
      : transport(std::make_shared<FakeTransport>(std::move(replies))) {
    client.BaseURL = std::move(base);
    client.NodeID = std::move(node);
    client.Secret = kSecret;
    client.HTTPClient = std::make_shared<const http::Client>(transport);
    client.sleep = [this](const base::Context&, std::chrono::nanoseconds d) { slept.push_back(d); };
  }
};

// Built from fixed values, so a test can call it again to get the body it expects instead of
// keeping the one it sent.
contract::HealthReport healthReport() {
  contract::HealthReport r;
  r.node_id = "n1";
  r.image_version = "1.2.3";
  r.node.emplace();
  r.node->load1 = 0.5;
  r.node->cpu_count = 4;
  r.node->ts = 1700000000;
  return r;
}

contract::CapsReport capsReport() {
  contract::Cap c;
  c.backend = "vaapi";
  c.gpu_model = "i965";
  c.encode_sessions_max = 9999;
  c.codecs = {"h264"};
  contract::CapsReport r;
  r.node_id = "n1";
  r.caps = {c};
  r.interfaces = std::vector<contract::NetIface>{{"eth0", "10.1.2.3"}};
  return r;
}

TEST(URL, TrimsBaseAndEscapesNodeIDAsOneSegment) {
  // Trailing slashes of the base go, a path prefix stays. In the node ID, a slash, space, question
  // mark, hash, percent sign and non-ASCII bytes are escaped: é is two bytes in UTF-8 and becomes
  // %C3%A9. Characters that a path segment may hold stay as they are, and so does "..", which must
  // reach the transport unresolved.
  struct Case {
    std::string base, node, want;
  } cases[] = {
      {"https://cp.example", "n1", "https://cp.example/api/node/n1/desired"},
      {"https://cp.example///", "a/b c", "https://cp.example/api/node/a%2Fb%20c/desired"},
      {"https://cp.example/prefix/", "x?y#z%",
       "https://cp.example/prefix/api/node/x%3Fy%23z%25/desired"},
      {"https://cp.example", "é", "https://cp.example/api/node/%C3%A9/desired"},
      {"https://cp.example", "id:@$&+,;=~._-",
       "https://cp.example/api/node/id:@$&+,;=~._-/desired"},
      {"https://cp.example", "..", "https://cp.example/api/node/../desired"},
  };
  for (const Case& c : cases) {
    Fixture f({{.status = 200, .body = "{}"}}, c.base, c.node);
    EXPECT_EQ(f.client.url("/api/node/{}/desired"), c.want);
    // An empty object is enough for a pull to succeed, so this can check that the transport gets
    // the very URL that url() returns.
    ASSERT_TRUE(f.client.PullDesired(base::Context::Background()).has_value());
    ASSERT_EQ(f.transport->requests().size(), 1u);
    EXPECT_EQ(f.transport->requests()[0].url, c.want);
  }
}

TEST(PullDesired, SendsBearerAndDecodesFirstValue) {
  // Text after the first JSON value does not fail a pull, whereas ParseTelemetry refuses it.
  Fixture f({{.status = 200, .body = R"({"node_id":"n1","pipelines":[]} trailing bytes)"}});
  auto d = f.client.PullDesired(base::Context::Background());
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->node_id, "n1");
  ASSERT_TRUE(d->pipelines.has_value());
  auto reqs = f.transport->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), std::string("Bearer ") + kSecret);
  EXPECT_TRUE(f.slept.empty());
}

TEST(PullDesired, Failures) {
  std::string longBody(1000, 'e');
  // Only status 200 counts as success for a pull, so 204 and 201 fail too. In the oversized case a
  // 16-byte document is followed by kDesiredMaxBytes spaces: cut at that length it would still
  // decode, so the client has to notice the excess instead of decoding what it kept. A transport
  // error comes back without the "pull desired" prefix.
  struct Case {
    const char* name;
    FakeTransport::Reply reply;
    std::string want;  // exact text, or prefix when it ends in "..."
  } cases[] = {
      {"no content", {.status = 204}, "pull desired: status 204: "},
      {"other 2xx", {.status = 201, .body = "{}"}, "pull desired: status 201: {}"},
      {"error body cut at 512 bytes",
       {.status = 500, .body = longBody},
       "pull desired: status 500: " + longBody.substr(0, 512)},
      {"undecodable", {.status = 200, .body = "<html>"}, "pull desired: decode: ..."},
      {"wrong type", {.status = 200, .body = R"({"node_id":7})"}, "pull desired: decode: ..."},
      {"empty 200", {.status = 200}, "pull desired: decode: ..."},
      {"over the limit, valid once cut",
       {.status = 200,
        .body = R"({"node_id":"n1"})" + std::string(contract::kDesiredMaxBytes, ' ')},
       "pull desired: document over ..."},
      {"transport error unwrapped",
       {.err = base::Error("connection refused")},
       "Get \"https://cp/api/node/n1/desired\": connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f({c.reply});
    auto d = f.client.PullDesired(base::Context::Background());
    ASSERT_FALSE(d.has_value());
    if (c.want.ends_with("...")) {
      EXPECT_THAT(d.error().message(), StartsWith(c.want.substr(0, c.want.size() - 3)));
    } else {
      EXPECT_EQ(d.error().message(), c.want);
    }
    EXPECT_THAT(d.error().message(), Not(HasSubstr(kSecret)));
    EXPECT_EQ(f.transport->requests().size(), 1u);  // a pull is never retried
  }
}

TEST(Post, RetriesWithGrowingWaitsAndReplaysTheSameBody) {
  Fixture f({{.status = 500}, {.status = 500}, {.status = 200}});
  auto s = f.client.PostHealth(base::Context::Background(), healthReport());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // Three tries need two waits: 500ms before the second and twice that before the third, with none
  // after the success.
  EXPECT_THAT(f.slept, ElementsAre(500ms, 1s));
  auto reqs = f.transport->requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url, "https://cp/api/node/n1/health");
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.headers.Get("Authorization"), std::string("Bearer ") + kSecret);
    // The recorded requests are copies that share the body pointer, so comparing pointers below
    // proves that retries reuse one object and not merely equal text. The check comes first
    // because the body is dereferenced next.
    ASSERT_TRUE(r.body);
    EXPECT_EQ(*r.body, contract::ToJSON(healthReport()));
    EXPECT_EQ(r.body.get(), reqs[0].body.get());  // serialised once
  }
}

TEST(Post, Failures) {
  // The one scripted reply repeats, so each case uses up its three tries; 401 and 304 get no
  // special treatment. A transport error already names the method and URL, which is why the URL
  // appears twice in that text.
  struct Case {
    const char* name;
    FakeTransport::Reply reply;
    std::string want;
  } cases[] = {
      {"client error is retried too",
       {.status = 401},
       "post https://cp/api/node/n1/caps: status 401"},
      {"redirect status", {.status = 304}, "post https://cp/api/node/n1/caps: status 304"},
      {"transport error",
       {.err = base::Error("connection reset by peer")},
       "post https://cp/api/node/n1/caps: Post \"https://cp/api/node/n1/caps\": connection reset "
       "by peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f({c.reply});
    auto s = f.client.PostCaps(base::Context::Background(), capsReport());
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), c.want);
    EXPECT_THAT(s.error().message(), Not(HasSubstr(kSecret)));
    EXPECT_EQ(f.transport->requests().size(), 3u);
    // No wait follows the last try, as nothing would come after it.
    EXPECT_THAT(f.slept, ElementsAre(500ms, 1s));
    EXPECT_EQ(*f.transport->requests()[0].body, contract::ToJSON(capsReport()));
  }
}

TEST(Post, ReadsOnlyTheStartOfAnErrorBody) {
  // Unlike a pull, a post accepts 204, so the second try ends the loop.
  Fixture f({{.status = 503, .body = std::string(10000, 'x')}, {.status = 204}});
  ASSERT_TRUE(f.client.PostCaps(base::Context::Background(), capsReport()).has_value());
  auto fed = f.transport->fed();
  ASSERT_EQ(fed.size(), 2u);
  // The sixth chunk crosses 512 and brings the count to 600, within the bound of 612; reading the
  // whole body would give 10000.
  EXPECT_LE(fed[0], 512u + 100u);  // stopped at the first chunk past 512 bytes
}

TEST(Post, CancelDuringWaitReturnsContextErrorWithoutAnotherRequest) {
  Fixture f({FakeTransport::Reply{.status = 500}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancels in the middle of the first wait, so the context is already done when the hook returns
  // to the client.
  f.client.sleep = [&, cancel = cancel](const base::Context& c, std::chrono::nanoseconds d) {
    f.slept.push_back(d);
    cancel();
    EXPECT_TRUE(c.Done());
  };
  auto s = f.client.PostHealth(ctx, healthReport());
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(base::ErrCanceled()));
  // The caller gets the bare context error, not the status 500 that led to the wait, and can
  // therefore tell a cancelled post from a failed one.
  EXPECT_EQ(s.error().message(), "context canceled");
  EXPECT_EQ(f.transport->requests().size(), 1u);
  EXPECT_THAT(f.slept, ElementsAre(500ms));
}

TEST(Post, RetryCountAndBadURL) {
  Fixture once({FakeTransport::Reply{.status = 500}});
  // Retries counts the repeats after the first try, so 0 still sends one request and asks for no
  // wait.
  once.client.Retries = 0;
  EXPECT_FALSE(once.client.PostHealth(base::Context::Background(), healthReport()).has_value());
  EXPECT_EQ(once.transport->requests().size(), 1u);
  EXPECT_TRUE(once.slept.empty());

  // The unclosed bracket makes the URL unparsable. The scripted 200 would let any request succeed,
  // so the failure and the empty request list show that the client gave up before it reached the
  // transport.
  Fixture bad({{.status = 200}}, "http://[::1");
  auto s = bad.client.PostHealth(base::Context::Background(), healthReport());
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().message(), StartsWith("parse \"http://[::1/api/node/n1/health\": "));
  EXPECT_TRUE(bad.transport->requests().empty());  // not retried
}

TEST(SleepCtx, EndsWithTheContext) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto start = base::Clock::now();
  // An hour against an already cancelled context: only a sleep that watches the context returns in
  // time. The one-minute bound is generous so that a slow machine does not fail the test.
  sleepCtx(ctx, 1h);
  EXPECT_LT(base::Clock::now() - start, 1min);
}

TEST(HTTP, DefaultClientAndSleepWhenUnset) {
  // Guards the call count, as the handler may run on a thread of the server.
  std::mutex mu;
  int calls = 0;
  testsupport::TestServer srv(
      [&](const testsupport::ServerRequest&) {
        std::lock_guard lk(mu);
        // Failing the first call forces a retry, so the default sleep is exercised and not just
        // the default client.
        return testsupport::ServerReply{.status = ++calls == 1 ? 500 : 200};
      },
      nullptr);
  HTTP c;
  c.BaseURL = srv.URL("/");
  c.NodeID = "n1";
  // The wait is real here, since no sleep hook is set; a short backoff keeps the test quick.
  c.Backoff = 1ms;
  ASSERT_TRUE(c.PostHealth(base::Context::Background(), healthReport()).has_value());
  EXPECT_EQ(srv.Requests().size(), 2u);
}

// The pinned client against a real TLS server.
class Pinned : public ::testing::Test {
 protected:
  // ca must stay declared before leaf, because members are initialised in order and leaf is issued
  // from it.
  testsupport::KeyPair ca = testsupport::MakeCert("cp ca", nullptr);
  testsupport::KeyPair leaf = testsupport::MakeCert("cp", &ca, "IP:127.0.0.1");
  testsupport::TempDir dir;
};

TEST_F(Pinned, PinFileErrors) {
  std::string keyOnly = dir.Write("key.pem", ca.keyPEM);
  std::string empty = dir.Write("empty.pem", "");
  // A pin file may hold other text and a private key next to the certificate; one valid
  // certificate is enough.
  std::string good = dir.Write("ca.pem", "comment line\n" + ca.keyPEM + ca.certPEM);
  std::string missing = dir.path() + "/missing.pem";
  // An empty want stands for success. That covers the good file and also the empty path, which is
  // accepted and not reported as a missing file.
  struct Case {
    std::string path, want;
  } cases[] = {
      {keyOnly, "cpclient: CA pin " + keyOnly + " has no valid certificate"},
      {empty, "cpclient: CA pin " + empty + " has no valid certificate"},
      {missing,
       "cpclient: read CA pin " + missing + ": open " + missing + ": no such file or directory"},
      {dir.path(), "cpclient: read CA pin " + dir.path() + ": ..."},
      {good, ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto t = PinnedTransport(c.path);
    auto n = New("https://cp", "n1", kSecret, c.path);
    if (c.want.empty()) {
      EXPECT_TRUE(t.has_value()) << t.error().message();
      EXPECT_TRUE(n.has_value());
      continue;
    }
    ASSERT_FALSE(t.has_value());
    ASSERT_FALSE(n.has_value());
    // New has to hand on the pin error unchanged, so both ways of loading a pin report the same
    // text.
    EXPECT_EQ(n.error().message(), t.error().message());
    if (c.want.ends_with("...")) {
      EXPECT_THAT(t.error().message(), StartsWith(c.want.substr(0, c.want.size() - 3)));
    } else {
      EXPECT_EQ(t.error().message(), c.want);
    }
  }
}

TEST_F(Pinned, PullAndPostOverTLS) {
  const std::string doc = R"({"node_id":"a/b c","pipelines":[]})";
  // Posts are answered with 202 to show that they accept a success status other than 200, which a
  // pull would refuse.
  testsupport::TestServer srv(
      [&](const testsupport::ServerRequest& r) {
        if (r.method == "GET") return testsupport::ServerReply{.body = doc};
        return testsupport::ServerReply{.status = 202};
      },
      &leaf);
  auto c = New(srv.URL("//"), "a/b c", kSecret, dir.Write("ca.pem", ca.certPEM));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  base::Context bg = base::Context::Background();
  auto d = (*c)->PullDesired(bg);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(contract::ToJSON(*d), doc);
  ASSERT_TRUE((*c)->PostHealth(bg, healthReport()).has_value());
  ASSERT_TRUE((*c)->PostCaps(bg, capsReport()).has_value());

  auto got = srv.Requests();
  ASSERT_EQ(got.size(), 3u);
  // The target as the server received it: the doubled slash of the base is gone and the node ID is
  // still one escaped segment.
  EXPECT_EQ(got[0].target, "/api/node/a%2Fb%20c/desired");
  EXPECT_EQ(got[1].target, "/api/node/a%2Fb%20c/health");
  EXPECT_EQ(got[1].body, contract::ToJSON(healthReport()));
  EXPECT_EQ(got[2].target, "/api/node/a%2Fb%20c/caps");
  EXPECT_EQ(got[2].body, contract::ToJSON(capsReport()));
  for (const auto& r : got) EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kSecret);
  // One pull and two posts share a single connection, so the client must keep it open and reuse it
  // instead of repeating the TLS handshake.
  EXPECT_EQ(srv.Connections(), 1);
}

// A block that does not parse must not hide the certificates after it: each
// pin file below holds one damaged block and then the real CA, and the client
// must trust that CA.
TEST_F(Pinned, DamagedBlockBeforeTheCAIsSkipped) {
  const std::string begin = "-----BEGIN CERTIFICATE-----\n";
  const std::string end = "-----END CERTIFICATE-----\n";
  // In the case without an end line, the next thing the reader meets is the BEGIN line of the real
  // CA. It must start afresh there, or the good certificate would be swallowed by the damaged
  // block.
  const struct {
    const char* name;
    std::string bad;
  } cases[] = {
      {"not base64", begin + "@@@@ not base64 !!!!\n" + end},
      {"no end line", begin + "MIIBkTCB+wIJAKHBfpegPjMCMA0GCSqGSIb3DQEBBQUAMBExDzANBgNV\n"},
      {"not a certificate", begin + "AAAA\n" + end},
      {"end without begin", end},
  };
  testsupport::TestServer srv(
      [](const testsupport::ServerRequest&) { return testsupport::ServerReply{.body = "{}"}; },
      &leaf);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = dir.Write("pin.pem", c.bad + ca.certPEM);
    // The damaged block alone must be refused, which shows that the successful pull below owes its
    // trust to the CA that follows the block.
    auto only = PinnedTransport(dir.Write("bad.pem", c.bad));
    ASSERT_FALSE(only.has_value());
    EXPECT_THAT(only.error().message(), HasSubstr("has no valid certificate"));

    auto cl = New(srv.URL("/"), "n1", kSecret, file);
    ASSERT_TRUE(cl.has_value()) << cl.error().message();
    auto d = (*cl)->PullDesired(base::Context::Background());
    EXPECT_TRUE(d.has_value()) << d.error().message();
  }
}

TEST_F(Pinned, ServerOfAnotherCAIsRefused) {
  testsupport::KeyPair otherCA = testsupport::MakeCert("other", nullptr);
  // Same name and address as the fixture's leaf, so the issuer is the only thing that can make the
  // client refuse it.
  testsupport::KeyPair otherLeaf = testsupport::MakeCert("cp", &otherCA, "IP:127.0.0.1");
  testsupport::TestServer srv(
      [](const testsupport::ServerRequest&) { return testsupport::ServerReply{}; }, &otherLeaf);
  auto c = New(srv.URL("/"), "n1", kSecret, dir.Write("ca.pem", ca.certPEM));
  ASSERT_TRUE(c.has_value());
  (*c)->sleep = [](const base::Context&, std::chrono::nanoseconds) {};
  auto d = (*c)->PullDesired(base::Context::Background());
  ASSERT_FALSE(d.has_value());
  EXPECT_THAT(d.error().message(), StartsWith("Get \"" + srv.URL("/api/node/n1/desired") + "\": "));
  EXPECT_THAT(d.error().message(), Not(HasSubstr(kSecret)));
  // A refused handshake is treated like any transport error: the pull above returns it as it is,
  // while the post puts its own prefix in front.
  auto p = (*c)->PostHealth(base::Context::Background(), healthReport());
  ASSERT_FALSE(p.has_value());
  EXPECT_THAT(p.error().message(), StartsWith("post " + srv.URL("/api/node/n1/health") + ": "));
  // The server saw no request at all, so the bearer header was not sent to a peer that failed the
  // check.
  EXPECT_TRUE(srv.Requests().empty());
}

}  // namespace
}  // namespace quorvex::cpclient
