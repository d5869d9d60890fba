// What a page connection needs of the hub that owns it, and nothing more: the hub
// implements it privately, so a connection reaches no other part of the hub.
// Internal to the module.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "base/error.h"
#include "logging/logging.h"
#include "store/store.h"
#include "wsproxy/protocol.h"

namespace kiv::wsproxy {

class Conn;

class ConnHost {
 public:
  virtual const std::shared_ptr<logging::Logger>& logger() const = 0;
  virtual std::chrono::seconds readTimeout() const = 0;

  // The hub's store workers: blocking work of a connection (its frames, its replay
  // pages) runs there; false once the hub is closed and the work is dropped.
  virtual bool RunBlocking(std::function<void()> fn) = 0;
  virtual boost::asio::thread_pool::executor_type WorkerExecutor() = 0;

  // A frame the page sent, on a store worker.
  virtual void HandleFrame(const std::shared_ptr<Conn>& conn, std::string_view payload) = 0;

  // Replay: the rows for the next page, the page itself, and its size for the next.
  virtual int ReplayPageRows() const = 0;
  virtual base::Result<std::vector<store::Message>> ListSince(const std::string& session, int64_t after_id,
                                                              int limit) = 0;
  virtual void NoteMessageBytes(size_t average) = 0;
  virtual std::vector<FramePtr> batchFrames(const std::string& session,
                                            std::span<const store::Message> messages) const = 0;

  // The connection's end: it leaves the hub's indexes (true when it was its session's
  // last one), an abnormal end is counted, and a session left without pages is
  // reported offline.
  virtual bool RemoveConn(const std::shared_ptr<Conn>& conn) = 0;
  virtual void incWSDisconnects() = 0;
  virtual void ReportOffline(const std::string& session) = 0;
  // After a connection that held much memory ends.
  virtual void ReleaseMemorySoon() = 0;

 protected:
  ~ConnHost() = default;
};

}  // namespace kiv::wsproxy
