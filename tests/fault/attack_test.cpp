// The built agent under attack from its own network, on loopback: silent
// TCP connects renewed as soon as the agent drops them, HTTP/2 connections
// holding refused streams, HTTP/1.1 clients sending a header byte a
// second, large refused uploads, rapid reset and CONTINUATION floods, all
// at once and more than its 1024 descriptors. Meanwhile its owner must
// still get health answers within a second on its kept connection, and on
// new connections (health and metrics, as a scraper opens them) within a
// second at the 99th percentile; a new generation must still restart its
// channel, and SIGTERM must end it cleanly within 5 s. Prints the figures
// it measured.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "support/eventually.h"
#include "support/loopback_port.h"
#include "support/node_harness.h"
#include "support/processes.h"
#include "support/raw_tls_client.h"
#include "support/tempdir.h"

namespace quorvex {
namespace {

namespace fs = std::filesystem;
using testsupport::Eventually;
using testsupport::ReadText;
namespace h2 = testsupport::h2;
using namespace std::chrono_literals;
using testsupport::TlsConn;
using Clock = std::chrono::steady_clock;

// Attack sizes; the agent runs with 1024 descriptors, soft and hard.
constexpr int kSilent = 2000, kH2Holders = 500, kSlowH1 = 200, kUploads = 3;
constexpr int kStreamsPerHolder = 10, kFloodRounds = 5000;
// Silent connects dropped by the agent are renewed at once, up to this many
// a second all told.
constexpr int kRenewPerSecond = 10'000;
// A request on a new connection taking longer counts as failed.
constexpr auto kFreshLimit = 3s;

std::string document(int generation) {
  return fmt::format(
      R"({{"node_id":"n1","settings":{{"agent_interval_seconds":1,"health_interval_seconds":1,)"
      R"("desired_repull_interval_seconds":1}},"pipelines":[{{"id":"pl-a","slug":"a",)"
      R"("channel_id":"ch-a","generation":{},"resolved_backend":"software",)"
      R"("input":{{"kind":"lavfi"}},"argv":["ffmpeg","-hide_banner","-nostdin","-re","-f",)"
      R"("lavfi","-i","testsrc=size=160x120:rate=5","-c:v","mpeg2video","-f","mpegts",)"
      R"("-y","/dev/null"]}}]}})",
      generation);
}

int openFds(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// An owner's keep-alive HTTP/1.1 connection asking for /control/health.
class HealthProbe {
 public:
  HealthProbe(std::uint16_t port, std::string secret) : port_(port), secret_(std::move(secret)) {}

  // The time one authorised GET took, or nullopt when it failed.
  std::optional<Clock::duration> Ask() {
    auto t0 = Clock::now();
    if (!conn_) conn_ = TlsConn::Dial(port_, "http/1.1", 1s);
    if (conn_ && conn_->Write(fmt::format("GET /control/health HTTP/1.1\r\nHost: n\r\n"
                                          "Authorization: Bearer {}\r\n\r\n",
                                          secret_))) {
      std::string in;
      while (Clock::now() - t0 < 2s) {
        auto got = conn_->Read(100ms);
        if (!got) break;
        in += *got;
        auto head = in.find("\r\n\r\n");
        auto cl = in.find("Content-Length: ");
        if (head == std::string::npos || cl == std::string::npos) continue;
        if (in.size() < head + 4 + std::stoul(in.substr(cl + 16))) continue;
        if (in.starts_with("HTTP/1.1 200")) return Clock::now() - t0;
        break;
      }
    }
    conn_.reset();
    return std::nullopt;
  }

 private:
  std::uint16_t port_;
  std::string secret_;
  std::unique_ptr<TlsConn> conn_;
};

// One authorised GET on a connection of its own, as a scraper makes it:
// the time from the connect to the whole answer, or nullopt when it failed
// or took longer than kFreshLimit.
std::optional<Clock::duration> askFresh(std::uint16_t port, const std::string& secret,
                                        std::string_view path) {
  const auto t0 = Clock::now();
  auto conn = TlsConn::Dial(port, "http/1.1",
                            std::chrono::duration_cast<std::chrono::milliseconds>(kFreshLimit));
  if (!conn || !conn->Write(fmt::format("GET {} HTTP/1.1\r\nHost: n\r\nConnection: close\r\n"
                                        "Authorization: Bearer {}\r\n\r\n",
                                        path, secret))) {
    return std::nullopt;
  }
  std::string in;
  while (Clock::now() - t0 < kFreshLimit) {
    auto got = conn->Read(100ms);
    if (!got) break;  // the agent closed: the answer is whole
    in += *got;
  }
  if (Clock::now() - t0 >= kFreshLimit || !in.starts_with("HTTP/1.1 200") ||
      in.find("\r\n\r\n") == std::string::npos) {
    return std::nullopt;
  }
  return Clock::now() - t0;
}

// Sockets that connect and never speak, each renewed when the agent drops
// it, until stop. Returns how many connects it made.
long silentConnects(std::uint16_t port, const std::atomic<bool>& stop) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return 0;
  std::unordered_set<int> open;
  long made = 0;
  auto dial = [&] {
    int fd = testsupport::DialTCP(port, true);
    if (fd < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    open.insert(fd);
    ++made;
    return true;
  };
  for (int i = 0; i < kSilent && !stop; ++i) dial();
  const auto start = Clock::now();
  int owed = 0;
  epoll_event evs[256];
  while (!stop) {
    int n = ::epoll_wait(ep, evs, 256, 20);
    for (int i = 0; i < n; ++i) {
      const int fd = evs[i].data.fd;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      ::close(fd);  // leaves the epoll set with it
      open.erase(fd);
      // Refused: the agent has stopped listening, nothing to renew.
      if (err != ECONNREFUSED) ++owed;
    }
    const long allowed =
        kSilent + static_cast<long>(std::chrono::duration<double>(Clock::now() - start).count() *
                                    kRenewPerSecond);
    while (owed > 0 && made < allowed && !stop && dial()) --owed;
  }
  for (int fd : open) ::close(fd);
  ::close(ep);
  return made;
}

class AttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The attackers' own descriptors.
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }

  testsupport::Node node_{"attack"};
  std::uint16_t port_ = static_cast<std::uint16_t>(testsupport::FreeLoopbackPort());
};

TEST_F(AttackTest, OwnerIsServedAndSigtermEndsTheAgentUnderAttack) {
  ASSERT_NE(node_.StartCP(document(1)), 0);
  ASSERT_NE(port_, 0);
  // 1024 descriptors, soft and hard, so the agent cannot raise them.
  auto& agent = node_.StartAgent({fmt::format("QUORVEX_PREVIEW_ADDR=127.0.0.1:{}", port_)},
                                 {"prlimit", "--nofile=1024:1024", "--"});
  auto unitPid = [&] { return node_.UnitPid("a"); };
  HealthProbe probe(port_, node_.secret);
  ASSERT_TRUE(Eventually([&] { return unitPid() != 0 && probe.Ask().has_value(); }))
      << agent.Stderr();
  const pid_t agentPid = agent.Pid();  // prlimit execs the agent in place
  const long rssBefore = testsupport::RssKiB(agentPid);

  std::atomic<bool> stop{false};
  std::atomic<int> held{0}, maxFds{0};
  std::atomic<long> silentMade{0};
  std::vector<std::jthread> attackers;
  // Connections that never speak, renewed as the agent drops them.
  attackers.emplace_back([&] { silentMade = silentConnects(port_, stop); });
  // HTTP/2 connections holding refused streams, HEADERS only.
  attackers.emplace_back([&] {
    std::vector<std::unique_ptr<TlsConn>> conns;
    for (int i = 0; i < kH2Holders && !stop; ++i) {
      auto c = TlsConn::Dial(port_, "h2", 2s);
      if (!c) continue;
      std::string out = h2::Preface();
      for (int s = 0; s < kStreamsPerHolder; ++s) {
        out += h2::Frame(h2::HEADERS, h2::END_HEADERS, 2 * s + 1,
                         h2::Request("POST", "/control/desired"));
      }
      if (c->Write(out)) conns.push_back(std::move(c));
    }
    held += static_cast<int>(conns.size());
    while (!stop) std::this_thread::sleep_for(50ms);
  });
  // HTTP/1.1 clients sending a header byte a second.
  attackers.emplace_back([&] {
    std::vector<std::unique_ptr<TlsConn>> conns;
    for (int i = 0; i < kSlowH1 && !stop; ++i) {
      if (auto c = TlsConn::Dial(port_, "http/1.1", 2s); c && c->Write("G")) {
        conns.push_back(std::move(c));
      }
    }
    held += static_cast<int>(conns.size());
    while (!stop) {
      for (auto& c : conns) (void)c->Write("E");
      for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(50ms);
    }
  });
  // Large refused uploads, on both protocols.
  std::string big = (node_.dir / "big").string();
  std::ofstream(big).close();
  fs::resize_file(big, 50 << 20);
  std::vector<std::unique_ptr<process::Subprocess>> uploads;
  for (int i = 0; i < kUploads; ++i) {
    process::SpawnOptions so;
    so.argv = {"curl",
               "-sk",
               i % 2 ? "--http1.1" : "--http2",
               "-o",
               "/dev/null",
               "-H",
               "Authorization: Bearer wrong",
               "--data-binary",
               "@" + big,
               fmt::format("https://127.0.0.1:{}/control/desired", port_)};
    so.discardStdout = so.discardStderr = true;
    auto p = process::Subprocess::Start(base::Context::Background(), std::move(so));
    if (p) uploads.push_back(std::move(*p));
  }
  // Rapid reset and CONTINUATION floods, one connection after another.
  attackers.emplace_back([&] {
    for (std::uint32_t round = 0; !stop; ++round) {
      auto c = TlsConn::Dial(port_, "h2", 2s);
      if (!c) continue;
      (void)c->Write(h2::Preface());
      bool reset = round % 2 == 0;
      for (int i = 0; i < kFloodRounds && !stop; ++i) {
        auto s = static_cast<std::uint32_t>(2 * i + 1);
        std::string f = reset ? h2::Frame(h2::HEADERS, h2::END_HEADERS, s,
                                          h2::Request("GET", "/control/health")) +
                                    h2::Frame(h2::RST_STREAM, 0, s, std::string("\0\0\0\x08", 4))
                        : i == 0
                            ? h2::Frame(h2::HEADERS, 0, 1, h2::Request("GET", "/control/health"))
                            : h2::Frame(h2::CONTINUATION, 0, 1, h2::HeaderBlock({{"x-pad", "y"}}));
        if (!c->Write(f)) break;
      }
    }
  });

  // Scrapes on new connections, health and metrics in turn, five of each a
  // second (a failure counts as the limit).
  std::vector<Clock::duration> fresh[2];
  int freshFailed[2] = {0, 0};
  const char* const freshPath[2] = {"/control/health", "/metrics"};
  std::atomic<bool> stopFresh{false};
  std::jthread scraper([&] {
    while (!stopFresh) {
      const auto t0 = Clock::now();
      for (int k = 0; k < 2; ++k) {
        auto d = askFresh(port_, node_.secret, freshPath[k]);
        fresh[k].push_back(d.value_or(kFreshLimit));
        if (!d) ++freshFailed[k];
      }
      std::this_thread::sleep_until(t0 + 200ms);
    }
  });

  // The owner asks every second; a new generation goes out mid-attack.
  std::vector<Clock::duration> took;
  int failed = 0;
  const pid_t a1 = unitPid();
  bool restarted = false;
  for (int i = 0; i < 25; ++i) {
    auto t0 = Clock::now();
    maxFds = std::max(maxFds.load(), openFds(agentPid));
    if (auto d = probe.Ask()) {
      took.push_back(*d);
    } else {
      ++failed;
    }
    if (i == 8) node_.Publish(document(2));
    if (i > 8 && !restarted) restarted = unitPid() != 0 && unitPid() != a1;
    std::this_thread::sleep_until(t0 + 1s);
  }
  const long rssDuring = testsupport::RssKiB(agentPid);
  stopFresh = true;
  scraper.join();

  // SIGTERM with the attack still on.
  auto t0 = Clock::now();
  agent.Signal(SIGTERM);
  auto st = agent.Wait();
  auto sigterm = Clock::now() - t0;
  stop = true;
  attackers.clear();
  for (auto& u : uploads) u->Kill();

  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::sort(took.begin(), took.end());
  for (auto& f : fresh) std::sort(f.begin(), f.end());
  // The p-th percentile of a sorted sample, -1 for none.
  auto pct = [](const std::vector<Clock::duration>& v, double p) {
    return v.empty() ? Clock::duration(-1) : v[std::min(v.size() - 1, std::size_t(p * v.size()))];
  };
  fmt::print(
      "attack figures: connections held by attackers {} (silent {} renewed to {} connects, h2 {}, "
      "slow h1 {}, uploads {}), agent descriptors at most {} of 1024; health answers {}/{} p50 "
      "{:.1f} ms p99 {:.1f} ms max {:.1f} ms; RSS {} -> {} KiB; SIGTERM to exit {:.0f} ms "
      "(status {})\n",
      held.load() + kSilent, kSilent, silentMade.load(), kH2Holders, kSlowH1, kUploads,
      maxFds.load(), took.size(), took.size() + failed, ms(pct(took, 0.5)), ms(pct(took, 0.99)),
      took.empty() ? -1.0 : ms(took.back()), rssBefore, rssDuring, ms(sigterm), st.String());
  for (int k = 0; k < 2; ++k) {
    fmt::print(
        "attack figures: {} on new connections {} asked, {} failed, p50 {:.1f} ms p99 {:.1f} ms "
        "max {:.1f} ms\n",
        freshPath[k], fresh[k].size(), freshFailed[k], ms(pct(fresh[k], 0.5)),
        ms(pct(fresh[k], 0.99)), fresh[k].empty() ? -1.0 : ms(fresh[k].back()));
  }

  EXPECT_EQ(failed, 0) << agent.Stderr();
  for (auto d : took) EXPECT_LT(d, 1s);
    // An ASan build runs TLS handshakes several times slower, and its suite
    // runs two tests at a time beside this one: 1.27 s was seen there once.
#if defined(__SANITIZE_ADDRESS__)
  constexpr auto kFreshP99 = 2s;
#else
  constexpr auto kFreshP99 = 1s;
#endif
  for (int k = 0; k < 2; ++k) {
    // Five a second for 25 s: the percentile stands on over a hundred asks.
    EXPECT_GE(fresh[k].size(), 50u) << freshPath[k];
    EXPECT_LT(pct(fresh[k], 0.99), kFreshP99)
        << freshPath[k] << " on new connections: " << freshFailed[k] << " of " << fresh[k].size()
        << " failed or took over " << ms(kFreshLimit) << " ms";
  }
  EXPECT_TRUE(restarted) << "the new generation did not restart the channel";
  EXPECT_TRUE(st.ok()) << st.String();
  EXPECT_LT(sigterm, 5s);
  // Bounded: the floods may not grow the agent without end. An ASan build
  // holds freed memory in its quarantine (256 MiB) and pads every block.
#if defined(__SANITIZE_ADDRESS__)
  constexpr long kGrowthKiB = 1024 * 1024;
#else
  constexpr long kGrowthKiB = 256 * 1024;
#endif
  EXPECT_LT(rssDuring - rssBefore, kGrowthKiB);
}

}  // namespace
}  // namespace quorvex
