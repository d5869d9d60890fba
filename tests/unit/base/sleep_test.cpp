#include "base/sleep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stop_token>
#include <thread>

namespace kiv::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SleepFor, SleepsTheWholeTimeWhenNotCancelled) {
  std::stop_source source;
  const auto t0 = Clock::now();
  EXPECT_TRUE(SleepFor(source.get_token(), 150ms));
  EXPECT_GE(Clock::now() - t0, 150ms);
}

TEST(SleepFor, WakesPromptlyOnCancellation) {
  std::stop_source source;
  std::promise<void> started;
  auto sleeper = std::async(std::launch::async, [&] {
    started.set_value();
    const auto t0 = Clock::now();
    const bool whole = SleepFor(source.get_token(), 60s);
    return std::pair(whole, Clock::now() - t0);
  });
  started.get_future().wait();
  std::this_thread::sleep_for(50ms);
  source.request_stop();
  ASSERT_EQ(sleeper.wait_for(10s), std::future_status::ready);
  auto [whole, took] = sleeper.get();
  EXPECT_FALSE(whole);
  EXPECT_LT(took, 5s);
}

TEST(SleepFor, ReturnsAtOnceForACancelledToken) {
  std::stop_source source;
  source.request_stop();
  const auto t0 = Clock::now();
  EXPECT_FALSE(SleepFor(source.get_token(), 60s));
  EXPECT_LT(Clock::now() - t0, 5s);
}

// A stop that comes while the sleeper is waking up: the stop's wake-up call is still
// running when the sleep ends and takes it back, which has to wait for the call to
// finish. Where that wait can miss its signal, a thread's stop hangs for good, and so
// does the quit of every module stopped this way.
TEST(SleepFor, StopsRacingTheWakeUpAllEnd) {
  constexpr int kRounds = 400;
  auto done = std::make_shared<std::promise<int>>();
  auto ended = done->get_future();
  // Detached: should a stop hang, the test fails instead of hanging with it.
  std::thread([done] {
    int stopped_early = 0;
    for (int i = 0; i < kRounds; ++i) {
      std::atomic<bool> early{false};
      std::jthread sleeper([&early](std::stop_token stop) { early = !SleepFor(stop, 60s); });
      sleeper.request_stop();
      sleeper.join();
      stopped_early += early ? 1 : 0;
    }
    done->set_value(stopped_early);
  }).detach();
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready) << "a stopped sleep never ended";
  EXPECT_EQ(ended.get(), kRounds);
}

}  // namespace
}  // namespace kiv::base
