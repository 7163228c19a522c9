/*
 * Exercises the helpers that run the agent's work on other threads and wait for it. The tests
 * count finished tasks in atomics and compare once the wait has returned, so a wait that ends
 * early shows up as a low count. Short sleeps stagger or overlap the tasks.
 */
#include "agent/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace quorvex::agent {
namespace {

using namespace std::chrono_literals;

// Wait returns only once work finished on other threads has all said so.
TEST(InFlightTest, WaitsForEveryDone) {
  InFlight f;
  f.Wait();  // nothing in flight: at once
  std::atomic<int> finished = 0;
  std::vector<std::jthread> workers;
  for (int i = 0; i < 8; i++) {
    // Counted before the thread exists; an Add inside the worker could come after Wait had already
    // seen nothing in flight.
    f.Add();
    workers.emplace_back([&, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(i));
      finished++;
      f.Done();
    });
  }
  f.Wait();
  EXPECT_EQ(finished.load(), 8);
  EXPECT_EQ(f.Count(), 0u);
}

TEST(ForEachPooledTest, OneItemRunsInTheCaller) {
  for (std::size_t count : {0u, 1u}) {
    auto caller = std::this_thread::get_id();
    // A plain int is enough, as every submission is expected to run on this thread.
    int ran = 0;
    ForEachPooled(count, [&](const Submit& submit) {
      // Even several submissions run inline when count says one.
      for (int i = 0; i < 3; i++) {
        submit([&] {
          EXPECT_EQ(std::this_thread::get_id(), caller);
          ran++;
        });
      }
    });
    EXPECT_EQ(ran, 3) << "count " << count;
  }
}

TEST(ForEachPooledTest, AtMostEightAtOnceAndAllDoneOnReturn) {
  std::atomic<int> running{0}, peak{0}, done{0};
  auto caller = std::this_thread::get_id();
  std::atomic<bool> otherThread{false};
  ForEachPooled(30, [&](const Submit& submit) {
    for (int i = 0; i < 30; i++) {
      submit([&] {
        int now = ++running;
        int p = peak.load();
        // Raises peak without losing a higher value: with now 5 and p 3, if another task has
        // stored 6 meanwhile, the exchange fails, p becomes 6 and the loop ends.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        if (std::this_thread::get_id() != caller) otherThread = true;
        std::this_thread::sleep_for(5ms);
        --running;
        ++done;
      });
    }
  });
  EXPECT_EQ(done.load(), 30);
  EXPECT_EQ(running.load(), 0);
  EXPECT_LE(peak.load(), 8);
  EXPECT_GT(peak.load(), 1) << "tasks ran one after another";
  EXPECT_TRUE(otherThread.load());
}

TEST(WaitGroupTest, WaitJoinsEveryTaskIncludingOnesStartedByTasks) {
  std::atomic<int> done{0};
  WaitGroup wg;
  for (int i = 0; i < 20; i++) {
    wg.Go([&] {
      std::this_thread::sleep_for(1ms);
      // Started while the outer task still runs, so the group cannot look empty between the two.
      wg.Go([&] {
        std::this_thread::sleep_for(2ms);
        ++done;
      });
      ++done;
    });
  }
  wg.Wait();
  // 20 outer tasks and the one each started make 40.
  EXPECT_EQ(done.load(), 40);
  EXPECT_EQ(wg.Running(), 0u);
  wg.Go([&] { ++done; });  // usable again after a Wait
  wg.Wait();
  EXPECT_EQ(done.load(), 41);
}

}  // namespace
}  // namespace quorvex::agent
