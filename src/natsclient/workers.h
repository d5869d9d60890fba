// A fixed set of named threads shared by every session's pipeline steps. Internal to
// natsclient.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kiv::natsclient::internal {

class WorkerPool {
 public:
  // Starts `threads` threads named `name`; throws std::system_error when the system
  // refuses one (the threads started are ended again).
  WorkerPool(std::string name, int threads);
  // Runs what is still queued, then joins.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `fn` on one of the threads, in the order of posting.
  void Post(std::function<void()> fn);

 private:
  void run();
  void stop();

  const std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kiv::natsclient::internal
