#include "base/shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace kiv::base {
namespace {

using namespace std::chrono_literals;

// The tries run on another thread: a thread that holds the lock must not try it again.
bool TryOnAnotherThread(SharedMutex& mu, bool shared) {
  auto attempt = std::async(std::launch::async, [&] {
    if (shared) {
      std::shared_lock lock(mu, std::try_to_lock);
      return lock.owns_lock();
    }
    std::unique_lock lock(mu, std::try_to_lock);
    return lock.owns_lock();
  });
  return attempt.get();
}

TEST(SharedMutex, ReadersShareWritersAreAlone) {
  SharedMutex mu;
  EXPECT_TRUE(TryOnAnotherThread(mu, false));
  EXPECT_TRUE(TryOnAnotherThread(mu, true));
  {
    std::shared_lock read(mu);
    EXPECT_TRUE(TryOnAnotherThread(mu, true));
    EXPECT_FALSE(TryOnAnotherThread(mu, false));
  }
  {
    std::unique_lock write(mu);
    EXPECT_FALSE(TryOnAnotherThread(mu, true));
    EXPECT_FALSE(TryOnAnotherThread(mu, false));
  }
  EXPECT_TRUE(TryOnAnotherThread(mu, false));
}

// A writer and a reader that take a new lock at the same moment. Where a lock is set up
// on its first use, each may set up one of its own, and the reader then overlaps the writer.
TEST(SharedMutex, ANewLockTakenByTwoAtOnceKeepsTheReaderFromTheWriter) {
  constexpr int kRounds = 300;
  auto done = std::make_shared<std::promise<int>>();
  auto ended = done->get_future();
  // Detached: a lock that two threads each set up can also leave them waiting for good,
  // and the test then fails instead of hanging with them.
  std::thread([done] {
    int overlapping_rounds = 0;
    for (int round = 0; round < kRounds; ++round) {
      SharedMutex mu;
      std::atomic<int> ready = 0;
      std::atomic<bool> reading = false;
      std::atomic<bool> writing = false;
      std::atomic<int> overlaps = 0;
      auto take = [&](bool writer) {
        ++ready;
        while (ready < 2) std::this_thread::yield();
        for (int i = 0; i < 1000; ++i) {
          if (writer) {
            std::unique_lock lock(mu);
            writing = true;
            if (reading) ++overlaps;
            writing = false;
          } else {
            std::shared_lock lock(mu);
            reading = true;
            if (writing) ++overlaps;
            reading = false;
          }
        }
      };
      {
        std::jthread writer(take, true);
        std::jthread reader(take, false);
      }
      if (overlaps != 0) ++overlapping_rounds;
    }
    done->set_value(overlapping_rounds);
  }).detach();
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready) << "a reader or the writer never got the lock";
  EXPECT_EQ(ended.get(), 0) << "rounds of " << kRounds << " where the reader overlapped the writer";
}

}  // namespace
}  // namespace kiv::base
