#include "base/signals.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

namespace quorvex::base {
namespace {

using namespace std::chrono_literals;

// Waits until the waiter has read n signals; fails after a generous bound.
bool awaitReceived(const SignalRegistration& reg, std::uint64_t n) {
  for (int i = 0; i < 10000 && reg.Received() < n; i++) std::this_thread::sleep_for(1ms);
  return reg.Received() >= n;
}

// Runs in a fresh process (threadsafe death-test style re-executes the test
// binary), so no thread exists that could have the signals unblocked.
int repeatedStopSignals() {
  BlockStopSignals();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> cancels{0};
  {
    auto reg = SignalRegistration::Register([&, c = cancel] {
      cancels++;
      c();
    });
    if (!reg) return 10;
    if (::kill(::getpid(), SIGTERM) != 0) return 11;
    if (ctx.SleepFor(30s)) return 15;  // the first signal never cancelled
    if (::kill(::getpid(), SIGTERM) != 0 || !awaitReceived(**reg, 2)) return 12;
    if (::kill(::getpid(), SIGINT) != 0 || !awaitReceived(**reg, 3)) return 13;
  }
  return cancels.load() == 1 && ctx.Err().Is(ErrCanceled()) ? 0 : 14;
}

TEST(SignalsDeathTest, FirstSignalCancelsLaterOnesAreAbsorbed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(repeatedStopSignals()), ::testing::ExitedWithCode(0), "");
}

int releaseWithoutSignal() {
  BlockStopSignals();
  auto [ctx, cancel] = WithCancel(Context::Background());
  {
    auto reg = SignalRegistration::Register(cancel);
    if (!reg) return 10;
  }
  // Released with nothing received: the run was never cancelled, and the
  // waiter thread has ended (a blocked signal now stays pending).
  return ctx.Done() ? 11 : 0;
}

TEST(SignalsDeathTest, ReleaseEndsWaiterWithoutCancelling) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(releaseWithoutSignal()), ::testing::ExitedWithCode(0), "");
}

int restoresUnblockedMask() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  {
    auto reg = SignalRegistration::Register([] {});
    if (!reg) return 10;
    sigset_t cur;
    pthread_sigmask(SIG_BLOCK, nullptr, &cur);
    if (!sigismember(&cur, SIGTERM)) return 11;
  }
  sigset_t cur;
  pthread_sigmask(SIG_BLOCK, nullptr, &cur);
  if (sigismember(&cur, SIGTERM)) return 12;
  // With the registration released, SIGTERM has its default effect again.
  ::kill(::getpid(), SIGTERM);
  return 13;
}

TEST(SignalsDeathTest, ReleaseRestoresThePreviousMask) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(restoresUnblockedMask()), ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace quorvex::base
