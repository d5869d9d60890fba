// One page connection: its socket, send queue, handshake buffer and the tasks that
// read, write and replay. Internal to the module.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "httpserver/httpserver.h"
#include "wsproxy/conn_host.h"
#include "wsproxy/protocol.h"
#include "wsproxy/wsproxy.h"

namespace kiv::wsproxy {

enum class CloseKind {
  kNormal,    // after "unsubscribe" or "invalid"
  kAbnormal,  // every other end: counted, and may report the session offline
  kShutdown,  // the hub is closing with the process
};

// Socket work runs on the stream's executor, which the HTTP server makes a strand
// per connection; producers on other threads only touch the queues under their locks
// and post to that strand.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

  // `token` counts the connection as open with the HTTP server for as long as it lives.
  Conn(std::shared_ptr<ConnHost> hub, boost::beast::tcp_stream stream, httpserver::ConnectionToken token,
       std::string session_id, std::string origin);
  ~Conn();

  const std::string& sessionID() const { return session_id_; }
  const std::string& origin() const { return origin_; }
  bool Closed() const { return done_.load(); }

  // The WebSocket upgrade; `on_done(ok)` runs on the connection's strand.
  void Accept(const httpserver::Request& req, std::function<void(bool)> on_done);

  // Buffers the frame during the handshake, sends it once streaming.
  void enqueue(const FramePtr& frame);
  // Puts the frame on the send queue at once; a full queue closes the connection.
  void sendMsg(const FramePtr& frame);
  void close(CloseKind kind);
  void CloseAfter(std::chrono::milliseconds delay, CloseKind kind);

  void StartWriter();
  void StartReader();
  // One replay page after `after_id`; continues by itself until streaming.
  void replay(int64_t after_id);
  void beginStreaming(int64_t last_id);

  size_t Queued() const;

 private:
  // Strand side.
  void WriteNext();
  void OnWritten(boost::beast::error_code ec);
  void ArmWriteDeadline();
  void ArmPing();
  void EndWriter();
  void ShutdownSocket();
  void ReadNext();
  void OnRead(boost::beast::error_code ec);

  // The send queue is short enough for the next replay page.
  bool Drained() const;
  void waitDrain(int64_t after_id);

  const std::shared_ptr<ConnHost> hub_;
  WebSocket ws_;
  const httpserver::ConnectionToken token_;
  const std::string session_id_;
  const std::string origin_;

  std::atomic<bool> done_{false};
  std::atomic<bool> close_once_{false};
  // Queued or read a megabyte or more at some point: its end hands memory back.
  std::atomic<bool> large_{false};

  // Handshake buffer.
  std::mutex mu_;
  std::vector<FramePtr> buffer_;
  size_t buffer_bytes_ = 0;
  bool streaming_ = false;

  // Send queue.
  mutable std::mutex queue_mu_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  size_t queue_bytes_ = 0;
  bool kick_pending_ = false;  // the writer will look at the queue again

  // Strand-only state.
  bool writing_ = false;
  bool writer_ended_ = false;
  bool ping_due_ = false;
  uint64_t write_gen_ = 0;
  uint64_t read_gen_ = 0;
  boost::beast::flat_buffer read_buffer_;
  boost::asio::steady_timer ping_timer_;
  boost::asio::steady_timer write_timer_;
  boost::asio::steady_timer read_timer_;
  boost::asio::steady_timer close_timer_;

  // Replay side (worker threads).
  boost::asio::steady_timer drain_timer_;
};

}  // namespace kiv::wsproxy
