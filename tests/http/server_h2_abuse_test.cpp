// HTTP/2 peers that never finish: a refused stream left open, a burst of
// streams reset as soon as they are opened, a header block that never ends.
// (More connections than the server may hold: server_slots_test.cpp.)
#include <unistd.h>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/router.h"
#include "http/server.h"
#include "server_test_support.h"
#include "support/raw_tls_client.h"

namespace quorvex::http {
namespace {

using namespace std::chrono_literals;
using testsupport::TlsConn;
namespace h2 = testsupport::h2;

// Far beyond every limit under test: only a server that never acts fails.
constexpr auto kPatience = 20s;

class H2AbuseTest : public testing::ServerSuite {
 protected:
  void start(std::function<void(ServerOptions&)> tune = nullptr) {
    router_.Handle("/ok", [](ServerRequest&) { return TextError(200, "ok"); });
    ServerOptions o = options("127.0.0.1:0");
    o.admit = [](const ServerRequest& r) {
      Admission a;
      if (r.headers.Get("X-Key") != "k") a.refuse = TextError(401, "unauthorized");
      a.maxBodyBytes = 1 << 20;
      return a;
    };
    if (tune) tune(o);
    startWith(std::move(o));
  }

  std::unique_ptr<TlsConn> dialH2() {
    auto c = TlsConn::Dial(server_->Port(), "h2", 5s);
    if (c && !c->Write(h2::Preface())) c.reset();
    return c;
  }

  // Frames until the connection closes or kPatience passes; stop says
  // when enough has been seen.
  static std::vector<h2::FrameIn> framesUntil(TlsConn& c, bool& closed,
                                              std::function<bool(const h2::FrameIn&)> stop = {}) {
    std::vector<h2::FrameIn> got;
    std::string buf;
    closed = false;
    auto end = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < end) {
      auto in = c.Read(100ms);
      if (!in) {
        closed = true;
        break;
      }
      buf += *in;
      for (auto& f : h2::TakeFrames(buf)) {
        got.push_back(f);
        if (stop && stop(f)) return got;
      }
    }
    return got;
  }

  // An authorised request on a fresh connection still gets its answer.
  void expectServed() {
    auto r = testing::Curl(*cert_, {"--http2", "-H", "X-Key: k", url("/ok")});
    EXPECT_EQ(r.out, "ok\n") << r.err;
  }
};

// A refused stream whose request never ends is reset with NO_ERROR once the
// drain time is over, and a connection whose streams are all answered is
// idle: the header time limit closes it.
TEST_F(H2AbuseTest, RefusedStreamIsResetAndItsConnectionGoesIdle) {
  start([](ServerOptions& o) {
    o.drainTimeout = 100ms;
    o.headerTimeout = 400ms;
  });
  auto c = dialH2();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write(h2::Frame(h2::HEADERS, h2::END_HEADERS, 1, h2::Request("POST", "/ok"))));
  bool closed = false;
  auto frames = framesUntil(*c, closed);
  bool answered = false, reset = false;
  for (const auto& f : frames) {
    if (f.stream != 1) continue;
    if (f.type == h2::HEADERS) answered = true;
    if (f.type == h2::RST_STREAM) {
      EXPECT_TRUE(answered) << "reset before the answer";
      EXPECT_EQ(h2::ErrorCode(f), 0u);
      reset = true;
    }
  }
  EXPECT_TRUE(answered);
  EXPECT_TRUE(reset);
  EXPECT_TRUE(closed) << "the connection of an answered stream was kept";
}

// Rapid reset and a CONTINUATION flood end the offending connection with a
// GOAWAY, and authorised requests on other connections go on meanwhile.
TEST_F(H2AbuseTest, ResetBurstAndContinuationFloodEndTheConnection) {
  start();
  struct Case {
    const char* name;
    std::function<std::string(std::uint32_t stream)> chunk;  // one round of the flood
  } cases[] = {
      {"rapid reset",
       [](std::uint32_t s) {
         return h2::Frame(h2::HEADERS, h2::END_HEADERS, s, h2::Request("GET", "/ok")) +
                h2::Frame(h2::RST_STREAM, 0, s, std::string("\0\0\0\x08", 4));
       }},
      {"continuation flood",
       [](std::uint32_t s) {
         if (s == 1) return h2::Frame(h2::HEADERS, 0, 1, h2::Request("GET", "/ok"));
         return h2::Frame(h2::CONTINUATION, 0, 1, h2::HeaderBlock({{"x-pad", "y"}}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = dialH2();
    ASSERT_TRUE(conn);
    std::uint32_t stream = 1;
    bool refused = false;
    for (int i = 0; i < 20000 && !refused; ++i, stream += 2)
      refused = !conn->Write(c.chunk(stream));
    bool closed = false;
    auto frames =
        framesUntil(*conn, closed, [](const h2::FrameIn& f) { return f.type == h2::GOAWAY; });
    EXPECT_TRUE(closed || (!frames.empty() && frames.back().type == h2::GOAWAY))
        << "the flood was taken without end";
    expectServed();
  }
}

}  // namespace
}  // namespace quorvex::http
