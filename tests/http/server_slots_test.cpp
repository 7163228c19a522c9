// The connection cap: whom a full server gives up for a newcomer, on its
// own and on a served socket. No time limit is involved: the handshake limit
// is an hour, so only eviction can make room.
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/server.h"
#include "http/server_slots.h"
#include "server_test_support.h"
#include "support/raw_tls_client.h"

namespace quorvex::http {
namespace {

using namespace std::chrono_literals;
using Phase = ConnectionSlots::Phase;
using testsupport::TlsConn;

// Distinct keys without connections behind them.
const int kConns[8] = {};
ConnectionSlots::Key key(int i) { return &kConns[i]; }

TEST(ConnectionSlots, GivesUpTheOldestSilentThenTheOldestStalledNeverAnEstablished) {
  ConnectionSlots s(4, 8);
  s.Add(key(0), Phase::Established);  // a session, never given up
  s.Add(key(1), Phase::Silent);
  s.Add(key(2), Phase::Silent);
  s.Add(key(3), Phase::Silent);
  s.Spoke(key(1));  // stalls half way through its handshake; keeps its age
  EXPECT_TRUE(s.CanAccept());

  // Full: each newcomer costs the oldest candidate, silent ones first.
  struct Step {
    ConnectionSlots::Key added;
    Phase phase;
    ConnectionSlots::Key victim;
  } steps[] = {
      {key(4), Phase::Silent, key(2)},
      {key(5), Phase::Silent, key(3)},
      {key(6), Phase::Speaking, key(4)},  // silent newcomers go before the stalled
      {key(7), Phase::Silent, key(5)},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(fmt::format("adding {}", st.added));
    EXPECT_EQ(s.MakeRoom(), st.victim);
    s.Add(st.added, Phase::Silent);
    if (st.phase == Phase::Speaking) s.Spoke(st.added);
    s.Remove(st.victim);
  }
  // Left: 0 established, 1 and 6 speaking (1 older), 7 silent.
  EXPECT_EQ(s.MakeRoom(), key(7));
  s.Remove(key(7));
  EXPECT_EQ(s.MakeRoom(), std::nullopt);  // room now: nobody is given up
  s.Add(key(7), Phase::Silent);
  EXPECT_TRUE(s.Establish(key(7)));
  EXPECT_EQ(s.MakeRoom(), key(1));
  s.Remove(key(1));
  s.Add(key(1), Phase::Established);
  EXPECT_EQ(s.MakeRoom(), key(6));
  s.Remove(key(6));
  s.Add(key(6), Phase::Established);

  // Full of established connections: nothing to give up, accepting waits
  // until one closes.
  EXPECT_TRUE(s.Full());
  EXPECT_EQ(s.MakeRoom(), std::nullopt);
  EXPECT_FALSE(s.CanAccept());
  s.Remove(key(0));
  EXPECT_FALSE(s.Full());
  EXPECT_TRUE(s.CanAccept());
  EXPECT_EQ(s.Count(), 3u);
}

TEST(ConnectionSlots, AGivenUpConnectionMayNotGoOnAndClosingsAreBounded) {
  ConnectionSlots s(2, 2);
  for (int i = 0; i < 4; ++i) s.Add(key(i), Phase::Silent);  // two over: sessions handed on
  auto v1 = s.MakeRoom(), v2 = s.MakeRoom();
  EXPECT_EQ(v1, key(0));
  EXPECT_EQ(v2, key(1));
  EXPECT_EQ(s.Closing(), 2u);
  // Its handshake finished before the close reached it: it must close.
  EXPECT_FALSE(s.Establish(key(0)));
  EXPECT_TRUE(s.Establish(key(2)));
  // Two closings under way: accepting waits for them, though 3 could go.
  EXPECT_FALSE(s.CanAccept());
  s.Remove(key(0));
  EXPECT_EQ(s.Closing(), 1u);
  EXPECT_TRUE(s.CanAccept());
  s.Remove(key(1));
  EXPECT_EQ(s.Count(), 2u);
  EXPECT_EQ(s.MakeRoom(), key(3));
}

class SlotsServerTest : public testing::ServerSuite {
 protected:
  void start(std::size_t cap, std::chrono::seconds deferAccept = 0s) {
    router_.Handle("/ok", [](ServerRequest&) { return TextError(200, "ok"); });
    ServerOptions o = options("127.0.0.1:0");
    o.maxConnections = cap;
    o.handshakeTimeout = std::chrono::hours(1);
    o.deferAccept = deferAccept;
    startWith(std::move(o));
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
  }

  int dialTCP() {
    int fd = testsupport::DialTCP(server_->Port());
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  // An established HTTP/1.1 connection that got its answer and stays open.
  std::unique_ptr<TlsConn> served(std::chrono::milliseconds patience = 20s) {
    auto c = TlsConn::Dial(server_->Port(), "http/1.1", patience);
    if (!c || !c->Write("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n")) return nullptr;
    std::string in;
    while (in.find("\r\n\r\nok\n") == std::string::npos) {
      auto got = c->Read(patience);
      if (!got || got->empty()) return nullptr;
      in += *got;
    }
    return in.starts_with("HTTP/1.1 200") ? std::move(c) : nullptr;
  }
  // The server closed fd (it reads end of file), waiting up to 20 s.
  static bool closedByServer(int fd, std::chrono::milliseconds wait = 20s) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
    char c;
    return ::read(fd, &c, 1) <= 0;
  }

  std::vector<int> fds_;
};

TEST_F(SlotsServerTest, ANewcomerTakesTheSlotOfTheOldestUnfinishedHandshake) {
  start(3);
  int silentOld = dialTCP(), stalled = dialTCP(), silentNew = dialTCP();
  ASSERT_GE(silentOld, 0);
  ASSERT_GE(stalled, 0);
  ASSERT_GE(silentNew, 0);
  // The first byte of a TLS record, and nothing more.
  ASSERT_EQ(::write(stalled, "\x16", 1), 1);

  // With the cap full of handshakes that would last an hour, each client is
  // served at once: the oldest silent connection goes, then the other, then
  // the stalled one.
  auto a = served();
  ASSERT_TRUE(a) << "a client at the cap was not served";
  EXPECT_TRUE(closedByServer(silentOld));
  EXPECT_FALSE(closedByServer(silentNew, 0ms));
  EXPECT_FALSE(closedByServer(stalled, 0ms));
  auto b = served();
  ASSERT_TRUE(b);
  EXPECT_TRUE(closedByServer(silentNew));
  EXPECT_FALSE(closedByServer(stalled, 0ms));
  auto c = served();
  ASSERT_TRUE(c);
  EXPECT_TRUE(closedByServer(stalled));

  // Three established connections: nothing may be given up, so the next
  // one waits in the kernel's queue until one of them closes.
  auto waiting = TlsConn::Dial(server_->Port(), "http/1.1", 500ms);
  EXPECT_FALSE(waiting) << "an established connection was given up";
  a.reset();
  EXPECT_TRUE(served()) << "the server did not take connections again";
  // The established ones were never touched.
  ASSERT_TRUE(b->Write("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto more = b->Read(20s);
  ASSERT_TRUE(more);
  EXPECT_TRUE(more->starts_with("HTTP/1.1 200")) << *more;
}

// Deferred, a silent connect never reaches the server: with room for one
// connection, a client is served and the silent one is not even given up.
TEST_F(SlotsServerTest, DeferredSilentConnectsStayInTheKernel) {
  start(1, std::chrono::hours(1));
  int silent = dialTCP();
  ASSERT_GE(silent, 0);
  auto a = served();
  ASSERT_TRUE(a) << "a client behind a silent connect was not served";
  EXPECT_FALSE(closedByServer(silent, 0ms)) << "the silent connect was taken and given up";
}

}  // namespace
}  // namespace quorvex::http
