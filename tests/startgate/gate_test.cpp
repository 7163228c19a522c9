#include "startgate/gate.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process/subprocess.h"
#include "support/tempdir.h"

namespace quorvex::startgate {
namespace {

using namespace std::chrono_literals;
using base::Clock;
using base::Context;
using quorvex::testsupport::TempDir;
using quorvex::testsupport::WriteText;
namespace fs = std::filesystem;

// A holder process of one slot; killed and reaped when dropped. With
// withChild it has started a child of its own that inherited every
// descriptor it could.
class Holder {
 public:
  Holder(const std::string& dir, int slot, bool withChild = false) {
    process::SpawnOptions opts;
    opts.argv = {STARTGATE_HOLDER, dir, std::to_string(slot)};
    if (withChild) opts.argv.push_back("child");
    opts.pipeStdout = true;
    auto p = process::Subprocess::Start(Context::Background(), std::move(opts));
    if (!p) {
      ADD_FAILURE() << p.error().message();
      return;
    }
    proc_ = std::move(*p);
    std::string line;
    char c;
    while (::read(proc_->StdoutFd(), &c, 1) == 1 && c != '\n') line.push_back(c);
    if (withChild && line.starts_with("held ")) {
      child_ = std::stoi(line.substr(5));
      line.resize(4);
    }
    EXPECT_EQ(line, "held") << "slot " << slot;
  }
  ~Holder() {
    if (child_ > 0) ::kill(child_, SIGKILL);
  }
  pid_t Child() const { return child_; }
  void Kill() {
    proc_->Kill();
    auto st = proc_->Wait();
    EXPECT_EQ(st.signal, SIGKILL);
  }

 private:
  std::unique_ptr<process::Subprocess> proc_;
  pid_t child_ = -1;
};

// A clock that only moves when the gate sleeps.
struct FakeTime final : base::TimeSource {
  Clock::time_point now = Clock::time_point{} + 1h;
  int sleeps = 0;
  std::function<void(int)> onSleep;  // called with the sleep's number

  Clock::time_point Now() const override { return now; }
  base::WallClock::time_point WallNow() const override { return {}; }
  bool Sleep(const Context&, Clock::duration d) override {
    sleeps++;
    if (onSleep) onSleep(sleeps);
    now += d;
    return true;
  }
  Timing timing(Clock::duration giveUp = 60s) {
    return Timing{.pause = 75ms, .giveUp = giveUp, .time = this};
  }
};

// Which of the first n slots another opener can take now (taking nothing).
std::vector<bool> freeSlots(const Store& probe, int n) {
  std::vector<bool> out;
  for (int i = 0; i < n; i++) out.push_back(probe.TrySlot(i).has_value());
  return out;
}

// Takes the first n slots, as other openers holding them would.
std::vector<Release> holdAll(const Store& gate, int n) {
  std::vector<Release> held;
  for (int i = 0; i < n; i++) held.push_back(*gate.TrySlot(i));
  return held;
}

TEST(Acquire, NoGateWithoutSlots) {
  TempDir dir;
  for (int slots : {0, -3}) {
    FakeTime ft;
    auto gate = Store::New(dir / "startgate", slots, ft.timing());
    auto r = gate.Acquire(Context::Background());
    ASSERT_TRUE(r);
    (*r)();
    EXPECT_EQ(ft.sleeps, 0);
  }
  EXPECT_FALSE(fs::exists(dir / "startgate"));
}

TEST(Acquire, DirectoryNotCreatableStartsWithoutSlot) {
  TempDir dir;
  WriteText(dir / "file", "x");
  FakeTime ft;
  auto r = Store::New(dir / "file/startgate", 2, ft.timing()).Acquire(Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(ft.sleeps, 0);
}

TEST(Acquire, CreatesDirectoryAndTakesLowestFreeSlot) {
  TempDir dir;
  std::string gateDir = dir / "state/startgate";
  mode_t old = ::umask(022);
  FakeTime ft;
  auto gate = Store::New(gateDir, 4, ft.timing());
  auto first = gate.Acquire(Context::Background());
  ::umask(old);
  ASSERT_TRUE(first);
  struct stat st {};
  ASSERT_EQ(::stat(gateDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(freeSlots(gate, 4), (std::vector<bool>{false, true, true, true}));

  // Slots 1 and 3 held by other processes, slot 0 given back: 0, then 2.
  Holder h1(gateDir, 1), h3(gateDir, 3);
  (*first)();
  auto a = gate.Acquire(Context::Background());
  ASSERT_TRUE(a);
  EXPECT_EQ(freeSlots(gate, 4), (std::vector<bool>{false, false, true, false}));
  auto b = gate.Acquire(Context::Background());
  ASSERT_TRUE(b);
  EXPECT_EQ(freeSlots(gate, 4), (std::vector<bool>{false, false, false, false}));
}

TEST(Acquire, UnopenableSlotFileCountsAsBusy) {
  TempDir dir;
  fs::create_directories(dir / "slot-0");  // a directory cannot be opened read-write
  FakeTime ft;
  auto gate = Store::New(dir.path(), 2, ft.timing());
  auto r = gate.Acquire(Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(freeSlots(gate, 2), (std::vector<bool>{false, false}));
  (*r)();
  EXPECT_EQ(freeSlots(gate, 2), (std::vector<bool>{false, true}));
}

TEST(Acquire, SlotOfKilledHolderIsTakenOnNextPass) {
  TempDir dir;
  Holder holder(dir.path(), 0);
  FakeTime ft;
  ft.onSleep = [&](int n) {
    if (n == 1) holder.Kill();
  };
  auto gate = Store::New(dir.path(), 1, ft.timing());
  auto r = gate.Acquire(Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(ft.sleeps, 1);
  EXPECT_EQ(freeSlots(gate, 1), std::vector<bool>{false}) << "slot 0 is ours now";
  (*r)();
  EXPECT_EQ(freeSlots(gate, 1), std::vector<bool>{true});
}

TEST(Acquire, StartsWithoutSlotAfterGiveUpTime) {
  TempDir dir;
  FakeTime ft;
  auto gate = Store::New(dir.path(), 4, ft.timing());
  std::vector<Release> held = holdAll(gate, 4);
  const auto start = ft.now;

  auto r = gate.Acquire(Context::Background());
  ASSERT_TRUE(r);
  // A pass every 75 ms until the clock is past 60 s from the call.
  EXPECT_EQ(ft.sleeps, 801);
  EXPECT_GT(ft.now - start, 60s);
  EXPECT_LE(ft.now - start, 60s + 75ms);
  (*r)();  // a no-op: the holders keep their slots
  EXPECT_EQ(freeSlots(gate, 4), (std::vector<bool>{false, false, false, false}));
}

TEST(Acquire, SlotFreedWhileWaitingIsTakenOnNextPass) {
  TempDir dir;
  FakeTime ft;
  auto gate = Store::New(dir.path(), 4, ft.timing());
  std::vector<Release> held = holdAll(gate, 4);
  ft.onSleep = [&](int n) {
    if (n == 10) held[2]();
  };
  auto r = gate.Acquire(Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(ft.sleeps, 10);
  held[2] = Noop();
  (*r)();
  EXPECT_EQ(freeSlots(gate, 4), (std::vector<bool>{false, false, true, false}));
}

// The pause is long; only the cancellation can end the wait, and it must do
// so during the first pause, not after another pass.
TEST(Acquire, CancelWhileWaitingReturnsContextError) {
  TempDir dir;
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  base::ManualClock clock;  // never moved: only the cancellation ends the pause
  auto gate = Store::New(dir.path(), 1, Timing{.pause = 1h, .giveUp = 2h, .time = &clock});
  auto held = gate.TrySlot(0);
  ASSERT_TRUE(held);
  std::jthread canceller([&, cancel = cancel] {
    clock.AwaitWaiters(1);  // the first pause
    cancel();
  });
  auto r = gate.Acquire(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled()));
}

TEST(Acquire, DefaultClockAndSleepGiveUp) {
  TempDir dir;
  auto gate = Store::New(dir.path(), 1, Timing{.pause = 2ms, .giveUp = 20ms});
  auto held = gate.TrySlot(0);
  ASSERT_TRUE(held);
  auto r = gate.Acquire(Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(freeSlots(gate, 1), std::vector<bool>{false});
}

TEST(Release, IdempotentFromManyThreadsAndOnLastCopyDropped) {
  TempDir dir;
  FakeTime ft;
  auto gate = Store::New(dir.path(), 1, ft.timing());
  {
    auto r = gate.Acquire(Context::Background());
    ASSERT_TRUE(r);
    Release rel = *r;
    std::vector<std::jthread> callers;
    for (int i = 0; i < 4; i++) callers.emplace_back([rel] { rel(); });
    callers.clear();
    rel();
    EXPECT_EQ(freeSlots(gate, 1), std::vector<bool>{true});
    // The slot is not double-closed: a new holder keeps it across old calls.
    auto again = gate.TrySlot(0);
    ASSERT_TRUE(again);
    rel();
    EXPECT_EQ(freeSlots(gate, 1), std::vector<bool>{false});
  }
  {
    auto r = gate.Acquire(Context::Background());
    ASSERT_TRUE(r);
    EXPECT_EQ(freeSlots(gate, 1), std::vector<bool>{false});
  }
  EXPECT_EQ(freeSlots(gate, 1), std::vector<bool>{true}) << "dropped release gives the slot back";
}

// ffmpeg is started right after the slot is taken; it must not inherit the
// lock and keep the slot after the worker that took it dies. The holder
// starts its child without closing descriptors and is then killed, so only
// close-on-exec stands between the child and the slot.
TEST(Release, ChildProcessDoesNotInheritTheSlot) {
  TempDir dir;
  auto gate = Store::New(dir.path(), 1);
  Holder h(dir.path(), 0, /*withChild=*/true);
  ASSERT_GT(h.Child(), 0);
  EXPECT_EQ(freeSlots(gate, 1), std::vector<bool>{false}) << "held while the holder lives";
  h.Kill();
  ASSERT_EQ(::kill(h.Child(), 0), 0) << "the child outlives the holder";
  EXPECT_EQ(freeSlots(gate, 1), std::vector<bool>{true});
}

}  // namespace
}  // namespace quorvex::startgate
