#include "base/sleep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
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

}  // namespace
}  // namespace kiv::base
