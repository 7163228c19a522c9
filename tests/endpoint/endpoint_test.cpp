// The endpoint's bearer check and tasks, seen from curl over real HTTPS.
#include "http/endpoint.h"

#include <atomic>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server_test_support.h"

namespace quorvex::http {
namespace {

using namespace std::chrono_literals;
using http::testing::Curl;
using testsupport::TempDir;
using testsupport::TestCert;

// Feeds header values straight to BearerAuth, with no HTTP parser to trim or reject them first.
// The match is byte for byte: scheme case, a doubled blank and one extra character each lead to
// refusal, and an absent header (nullopt) is refused like an empty one.
TEST(BearerAuthTest, RawHeaderValues) {
  struct Case {
    std::string secret;
    std::optional<std::string> header;
    bool ok;
  };
  // The NUL case has length 14: 7 for the scheme and its blank, 6 for the secret, 1 for the NUL. A
  // comparison that stopped at the NUL would let it pass.
  const Case cases[] = {
      {"s3cret", "Bearer s3cret", true},
      {"s3cret", "bearer s3cret", false},
      {"s3cret", "BEARER s3cret", false},
      {"s3cret", "s3cret", false},
      {"s3cret", "Bearer  s3cret", false},
      {"s3cret", "Bearer s3cret ", false},  // a blank kept in the raw value counts
      {"s3cret", " Bearer s3cret", false},
      {"s3cret", "Bearer s3cre", false},
      {"s3cret", "Bearer s3cretX", false},
      {"s3cret", "Bearer S3CRET", false},
      {"s3cret", "Bearer", false},
      {"s3cret", "", false},
      {"s3cret", std::nullopt, false},
      {"s3cret", std::string("Bearer s3cret\0", 14), false},
      {"", "Bearer ", false},  // no secret: nothing passes
      {"", "Bearer", false},
      {"", "", false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("secret {:?} header {:?}", c.secret, c.header.value_or("<none>")));
    BearerAuth auth(c.secret);
    EXPECT_EQ(auth.Authorized(c.header), c.ok);
  }
}

// Runs a real endpoint on a loopback port with counters in its callbacks. Tests adjust the fields,
// call start, then send requests with curl; reached_ shows whether a request got past the bearer
// check to a handler.
class EndpointTest : public http::testing::CertSuite {
 protected:
  // A test may already have cancelled the run, so cancel_ has to bear a second call. The
  // endpoint's callbacks hold this fixture's address and must end before its fields do.
  void TearDown() override {
    cancel_();
    ep_.reset();
  }

  // Port 0 lets the kernel choose a free port, which url then reads back. The reap interval is
  // copied here, so setting reapInterval_ after this call has no effect.
  void start(std::string secret, std::string addr = "127.0.0.1:0") {
    EndpointOptions o;
    o.addr = std::move(addr);
    o.certPem = cert_->certPem;
    o.keyPem = cert_->keyPem;
    o.secret = std::move(secret);
    o.registerRoutes = [this](http::Router& r) {
      r.Handle("/control/health", [this](http::ServerRequest&) {
        ++reached_;
        return http::TextError(200, "alive");
      });
      r.Handle("/preview/", [this](http::ServerRequest& req) {
        ++reached_;
        return http::TextError(200, "preview " + req.path);
      });
    };
    o.reap = [this] { ++reaps_; };
    o.reapInterval = reapInterval_;
    ep_ = StartEndpoint(ctx_, std::move(o), logger_);
  }

  std::string url(std::string_view path) const {
    return fmt::format("https://localhost:{}{}", ep_->Port(), path);
  }

  std::vector<std::string> logged() {
    std::lock_guard lk(mu_);
    return lines_;
  }

  // Members are initialised in declaration order, so the pair must stand before the two copies
  // taken from it.
  std::pair<base::Context, base::CancelFunc> run_ = base::WithCancel(base::Context::Background());
  base::Context ctx_ = run_.first;
  base::CancelFunc cancel_ = run_.second;
  std::mutex mu_;
  std::vector<std::string> lines_;
  // The clock is pinned to the epoch so that a test can compare a log line with its time stamp
  // included.
  base::Logger logger_{"t ",
                       [this](std::string_view l) {
                         std::lock_guard lk(mu_);
                         lines_.emplace_back(l);
                       },
                       [] { return std::chrono::system_clock::time_point(); }};
  std::atomic<int> reached_{0}, reaps_{0};
  std::chrono::nanoseconds reapInterval_ = std::chrono::hours(1);
  std::unique_ptr<Endpoint> ep_;
};

TEST_F(EndpointTest, BearerCasesOverTheWire) {
  start("s3cret");
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string path;
    std::string want;  // body, then status
  };
  // curl prints the body and then the status from -w with nothing between them, hence the body's
  // own newline before 401.
  const std::string denied = "unauthorized\n401";
  // The check runs before routing: an unknown path without a credential answers 401, not 404, and
  // /preview is not redirected. With two Authorization headers the first one decides.
  const std::vector<Case> cases = {
      {"right value", {"Authorization: Bearer s3cret"}, "/control/health", "alive\n200"},
      // HTTP does not deliver the blanks around a field value.
      {"trailing blank on the wire",
       {"Authorization: Bearer s3cret "},
       "/control/health",
       "alive\n200"},
      {"lower-case bearer", {"Authorization: bearer s3cret"}, "/control/health", denied},
      {"secret alone", {"Authorization: s3cret"}, "/control/health", denied},
      {"two blanks", {"Authorization: Bearer  s3cret"}, "/control/health", denied},
      {"no header", {}, "/control/health", denied},
      {"wrong first of two",
       {"Authorization: Bearer nope", "Authorization: Bearer s3cret"},
       "/control/health",
       denied},
      {"right first of two",
       {"Authorization: Bearer s3cret", "Authorization: Bearer nope"},
       "/control/health",
       "alive\n200"},
      {"unknown path, credential",
       {"Authorization: Bearer s3cret"},
       "/nothing",
       "404 page not found\n404"},
      {"unknown path, none", {}, "/nothing", denied},
      {"redirect, credential", {"Authorization: Bearer s3cret"}, "/preview", "301"},
      {"redirect, none", {}, "/preview", denied},
      {"subtree", {"Authorization: Bearer s3cret"}, "/preview/a/b", "preview /preview/a/b\n200"},
  };
  for (std::string proto : {"--http1.1", "--http2"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(proto + " " + c.name);
      int before = reached_;
      std::vector<std::string> args = {proto, "-D", "-", "-o", "/dev/null", "-w", "%{http_code}"};
      // -D - prints the head; the body goes to -o. Fetch it separately.
      std::vector<std::string> bodyArgs = {proto, "-w", "%{http_code}"};
      for (const auto& h : c.headers) {
        args.insert(args.end(), {"-H", h});
        bodyArgs.insert(bodyArgs.end(), {"-H", h});
      }
      args.push_back(url(c.path));
      bodyArgs.push_back(url(c.path));
      auto head = Curl(*cert_, args);
      ASSERT_TRUE(head.status.ok()) << head.err;
      auto r = Curl(*cert_, bodyArgs);
      ASSERT_TRUE(r.status.ok()) << r.err;
      // The redirect's body is left open; the status must end the output and the head must carry
      // the path with its slash.
      if (c.want == "301") {
        EXPECT_TRUE(r.out.ends_with("301")) << r.out;
        EXPECT_NE(head.out.find("/preview/"), std::string::npos) << head.out;
      } else {
        EXPECT_EQ(r.out, c.want);
      }
      // No challenge is sent with a refusal.
      std::string lower = head.out;
      // Field names may arrive in either case over HTTP/1.1. The cast keeps a negative char out of
      // tolower, where it would be undefined.
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(lower.find("www-authenticate"), std::string::npos) << head.out;
      if (c.want == denied) {
        EXPECT_EQ(reached_, before);
      }
    }
  }
}

TEST_F(EndpointTest, EmptySecretRefusesEverything) {
  start("");
  for (std::string proto : {"--http1.1", "--http2"}) {
    for (std::string h : {"Authorization: Bearer ", "Authorization: Bearer", ""}) {
      SCOPED_TRACE(proto + " " + h);
      std::vector<std::string> args = {proto, "-w", "%{http_code}", url("/control/health")};
      // The empty entry means that no header is sent at all.
      if (!h.empty()) args.insert(args.begin(), {"-H", h});
      auto r = Curl(*cert_, args);
      EXPECT_EQ(r.out, "unauthorized\n401");
    }
  }
  EXPECT_EQ(reached_, 0);
}

TEST_F(EndpointTest, ShutdownWithTheRunLogsNothing) {
  reapInterval_ = 20ms;
  start("s3cret");
  ASSERT_NE(ep_->Port(), 0);
  auto port = ep_->Port();
  // The reaper runs on its own clock.
  for (int i = 0; i < 500 && reaps_ < 2; ++i) std::this_thread::sleep_for(10ms);
  // The wait gives up after 500 rounds of 10 ms, about 5 s, so a reaper that does not run fails
  // here instead of hanging the test.
  EXPECT_GE(reaps_, 2);
  cancel_();
  ep_->Wait();
  // Read after Wait so that anything written during shutdown would be in the list.
  EXPECT_TRUE(logged().empty());
  auto r = Curl(*cert_, {fmt::format("https://localhost:{}/control/health", port)});
  EXPECT_FALSE(r.status.ok());
}

TEST_F(EndpointTest, NoReapBeforeTheFirstInterval) {
  start("s3cret");  // one hour
  auto r = Curl(*cert_, {"-H", "Authorization: Bearer s3cret", url("/control/health")});
  EXPECT_EQ(r.out, "alive\n");
  cancel_();
  ep_->Wait();
  EXPECT_EQ(reaps_, 0);
}

TEST_F(EndpointTest, BindFailureIsLoggedAndTheNodeGoesOn) {
  start("s3cret");
  // Moved out to stay alive and keep its port taken; start then stores the second endpoint in the
  // emptied ep_.
  auto first = std::move(ep_);
  start("s3cret", fmt::format("127.0.0.1:{}", first->Port()));
  // A failed bind still yields an endpoint object, and port 0 marks it as not listening.
  EXPECT_EQ(ep_->Port(), 0);
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_EQ(logged()[0], fmt::format("t 1970/01/01 00:00:00 https server: listen tcp "
                                     "127.0.0.1:{}: bind: Address already in use\n",
                                     first->Port()));
  // The first endpoint still serves.
  auto r = Curl(*cert_, {"-H", "Authorization: Bearer s3cret",
                         fmt::format("https://localhost:{}/control/health", first->Port())});
  EXPECT_EQ(r.out, "alive\n");
}

}  // namespace
}  // namespace quorvex::http
