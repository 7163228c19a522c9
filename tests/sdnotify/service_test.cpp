// The notify protocol against a socket of the test's own: addresses,
// readiness after the first reconciliation, status lines, watchdog pings on
// a manual clock and their end when the core loop hangs, STOPPING at the end.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.h"
#include "manager_socket.h"
#include "sdnotify/notifier.h"
#include "sdnotify/service.h"

namespace quorvex::sdnotify {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::ManagerSocket;
using ::testing::StartsWith;
using testing::tempSocketPath;

std::shared_ptr<const Notifier> openNotifier(const std::string& addr) {
  auto n = Notifier::Open(addr);
  EXPECT_TRUE(n.has_value());
  return n ? std::shared_ptr<const Notifier>(std::move(*n)) : nullptr;
}

TEST(Notifier, DeliversToPathAndAbstractSockets) {
  for (std::string addr : {tempSocketPath(), fmt::format("@qn-notify-{}", ::getpid())}) {
    ManagerSocket mgr(addr);
    auto n = openNotifier(addr);
    ASSERT_NE(n, nullptr) << addr;
    ASSERT_TRUE(n->Send("READY=1\nSTATUS=ok").has_value()) << addr;
    EXPECT_EQ(mgr.next(), "READY=1\nSTATUS=ok") << addr;
  }
}

TEST(Notifier, AbsentWithoutAddressAndRefusesOthers) {
  auto none = Notifier::Open("");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
  for (const std::string& bad : {std::string("relative/sock"), std::string(200, '/')}) {
    EXPECT_FALSE(Notifier::Open(bad).has_value()) << bad;
  }
  // Nobody listening: the send fails and says so.
  auto gone = openNotifier(tempSocketPath());
  auto st = gone->Send("READY=1");
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("notify:"));
}

TEST(WatchdogPeriod, OnlyAPositiveCountForThisProcess) {
  struct Case {
    const char* usec;
    const char* pid;
    std::optional<std::chrono::microseconds> want;
  } cases[] = {
      {"30000000", nullptr, 30s},         {"30000000", "4242", 30s},
      {"30000000", "4243", std::nullopt},  // meant for another process
      {"30000000", "x", std::nullopt},    {nullptr, nullptr, std::nullopt},
      {"0", nullptr, std::nullopt},       {"-5", nullptr, std::nullopt},
      {"12abc", nullptr, std::nullopt},   {"", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WatchdogPeriod(c.usec, c.pid, 4242), c.want)
        << (c.usec ? c.usec : "null") << " " << (c.pid ? c.pid : "null");
  }
}

// Each watchdog tick's verdict, in order, so a test knows a tick was judged.
struct Ticks {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<bool> seen;
  std::function<void(bool)> hook() {
    return [this](bool pinged) {
      std::lock_guard lk(mu);
      seen.push_back(pinged);
      cv.notify_all();
    };
  }
  // The next verdict; nullopt when none came within a generous bound.
  std::optional<bool> next() {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, 10s, [&] { return !seen.empty(); })) return std::nullopt;
    bool v = seen.front();
    seen.pop_front();
    return v;
  }
};

class ServiceTest : public ::testing::Test {
 protected:
  ManagerSocket mgr{tempSocketPath()};
  base::ManualClock clock;
  Ticks ticks;
  std::string status = "1 live, 0 slate, 0 off-air; no pull yet";

  ServiceOptions options(base::Clock::duration watchdog) {
    ServiceOptions o;
    o.notifier = openNotifier(mgr.addr());
    o.watchdog = watchdog;
    o.status = [this] { return status; };
    o.clock = &clock;
    o.afterTick = ticks.hook();
    return o;
  }
  // Moves time by one ping interval and returns the tick's verdict.
  std::optional<bool> tick(base::Clock::duration d) {
    clock.AwaitWaiters(1);
    clock.Advance(d);
    return ticks.next();
  }
};

TEST_F(ServiceTest, ReadyWithStatusAtFirstIdleThenStatusOnlyWhenItChanges) {
  Service s(options(0s));
  s.LoopBusy();
  EXPECT_TRUE(mgr.drain().empty());  // not ready while the first pass runs
  s.LoopIdle();
  EXPECT_EQ(mgr.next(), "READY=1\nSTATUS=1 live, 0 slate, 0 off-air; no pull yet");
  s.LoopBusy();
  s.LoopIdle();  // same status: nothing
  status = "0 live, 1 slate, 0 off-air; no pull yet";
  s.LoopBusy();
  s.LoopIdle();
  EXPECT_EQ(mgr.next(), "STATUS=0 live, 1 slate, 0 off-air; no pull yet");
  EXPECT_TRUE(mgr.drain().empty());
}

TEST_F(ServiceTest, PingsAtHalfThePeriodUntilAPassLastsAWholePeriodAndStopsAtTheEnd) {
  Service s(options(10s));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread run([&s, ctx = ctx] { s.Run(ctx); });

  clock.AwaitWaiters(1);
  clock.Advance(2500ms);          // not yet half the period
  EXPECT_EQ(tick(2500ms), true);  // t=5s, idle
  s.LoopBusy();                   // a pass from t=5s
  EXPECT_EQ(tick(5s), true);      // busy 5s
  EXPECT_EQ(tick(5s), false);     // busy 10s: hung
  EXPECT_EQ(tick(5s), false);
  s.LoopIdle();  // the pass ends at last (the first: ready)
  EXPECT_EQ(tick(5s), true);
  cancel();
  run.join();

  std::vector<std::string> want = {"WATCHDOG=1", "WATCHDOG=1", "READY=1\nSTATUS=" + status,
                                   "WATCHDOG=1", "STOPPING=1"};
  std::vector<std::string> got;
  for (std::size_t i = 0; i < want.size(); ++i) got.push_back(mgr.next());
  for (auto& extra : mgr.drain()) got.push_back(extra);
  EXPECT_EQ(got, want);
}

TEST_F(ServiceTest, WithoutWatchdogOnlyStoppingAtTheEnd) {
  Service s(options(0s));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread run([&s, ctx = ctx] { s.Run(ctx); });
  cancel();
  run.join();
  EXPECT_EQ(mgr.next(), "STOPPING=1");
  EXPECT_TRUE(mgr.drain().empty());
}

// The agent's real core loop on a manual clock: not ready while the first
// pass hangs in unit control, no pings once it has hung for a whole period,
// ready and pinging again when it comes back.
TEST_F(ServiceTest, AgentCoreLoopReadyAfterFirstReconcileAndSilentWhileHung) {
  auto service = std::make_shared<Service>(options(10s));
  agent::fakes::Harness h(false, service);
  h.cp->serve(agent::fakes::document({agent::fakes::pipeline("x", 1)}));
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false, released = false;
  h.units->onCall = [&](const std::string& call) {
    if (call != "start x") return;
    std::unique_lock lk(mu);
    reached = true;
    cv.notify_all();
    cv.wait(lk, [&] { return released; });  // a unit operation that hangs
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread notify([&service, ctx = ctx] { service->Run(ctx); });
  std::jthread agentRun([&h, ctx = ctx] { (void)h.agent->Run(ctx); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return reached; }));
  }
  EXPECT_EQ(tick(5s), true);   // the first pass has run 5s of 10s
  EXPECT_EQ(tick(5s), false);  // a whole period: hung
  EXPECT_EQ(tick(5s), false);
  EXPECT_EQ(mgr.next(), "WATCHDOG=1");
  EXPECT_TRUE(mgr.drain().empty());  // in particular, not ready
  {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  EXPECT_EQ(mgr.next(), "READY=1\nSTATUS=" + status);
  EXPECT_EQ(h.units->takeCalls(), (std::vector<std::string>{"reset-failed x", "start x"}));
  EXPECT_EQ(tick(5s), true);
  EXPECT_EQ(mgr.next(), "WATCHDOG=1");
  cancel();
  agentRun.join();
  notify.join();
  EXPECT_EQ(mgr.next(), "STOPPING=1");
}

}  // namespace
}  // namespace quorvex::sdnotify
