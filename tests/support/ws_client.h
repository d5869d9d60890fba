// A small WebSocket client for tests, on Boost.Beast: connects to 127.0.0.1, keeps
// reading in the background of its own io_context (which runs only inside its calls),
// and hands out the messages it received one by one. Like a browser it answers
// pings by itself.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace kiv::testing {

struct WsClientOptions {
  std::string host;  // Host header; "127.0.0.1:<port>" when empty
  std::map<std::string, std::string> headers;
  std::chrono::milliseconds timeout{5000};
};

// The HTTP answer when the server refused the upgrade.
struct WsRefusal {
  int status = 0;
  std::string body;
  std::string error;
};

class WsClient {
 public:
  using Options = WsClientOptions;
  using Refusal = WsRefusal;

  // Connects and upgrades `target` ("/ws?sessionId=a"). On failure returns null and
  // fills `refusal` when given.
  static std::unique_ptr<WsClient> Connect(uint16_t port, const std::string& target, Options opt = {},
                                           Refusal* refusal = nullptr) {
    auto c = std::unique_ptr<WsClient>(new WsClient());
    namespace websocket = boost::beast::websocket;
    namespace http = boost::beast::http;
    boost::beast::error_code ec;
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
    boost::beast::get_lowest_layer(c->ws_).socket().connect(ep, ec);
    if (ec) {
      if (refusal) refusal->error = ec.message();
      return nullptr;
    }
    const std::string host = opt.host.empty() ? "127.0.0.1:" + std::to_string(port) : opt.host;
    c->ws_.set_option(websocket::stream_base::decorator([headers = opt.headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    websocket::response_type res;
    bool done = false;
    c->ws_.async_handshake(res, host, target, [&](boost::beast::error_code e) {
      ec = e;
      done = true;
    });
    if (!c->RunUntil([&] { return done; }, opt.timeout)) {
      if (refusal) refusal->error = "handshake timed out";
      return nullptr;
    }
    if (ec) {
      if (refusal) {
        refusal->status = static_cast<int>(res.result_int());
        refusal->body = res.body();
        refusal->error = ec.message();
      }
      return nullptr;
    }
    c->ReadLoop();
    return c;
  }

  ~WsClient() {
    boost::beast::error_code ec;
    boost::beast::get_lowest_layer(ws_).socket().close(ec);
  }

  // Sends one text (or binary) message; false when the connection is gone.
  bool Send(const std::string& payload, bool binary = false, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto buf = std::make_shared<std::string>(payload);
    bool done = false;
    boost::beast::error_code ec;
    ws_.binary(binary);
    ws_.async_write(boost::asio::buffer(*buf), [&, buf](boost::beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    return RunUntil([&] { return done; }, timeout) && !ec;
  }

  // The next data message, or none when nothing came within `timeout` or the
  // connection ended without one.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    RunUntil([&] { return !inbox_.empty() || closed_; }, timeout);
    if (inbox_.empty()) return std::nullopt;
    std::string m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
  }

  // The next message parsed as a JSON object (empty object when none came or it
  // was no object).
  boost::json::object NextJSON(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto m = Next(timeout);
    if (!m) return {};
    boost::system::error_code ec;
    auto v = boost::json::parse(*m, ec);
    if (ec || !v.is_object()) return {};
    return v.get_object();
  }

  // Messages received so far without waiting for more (runs what is ready).
  size_t Pending() {
    ioc_.poll();
    ioc_.restart();
    return inbox_.size();
  }

  // True once the connection has ended (read error, close frame or socket closed).
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return RunUntil([&] { return closed_; }, timeout);
  }

  bool Closed() const { return closed_; }
  // The close status the server sent, 0 when none came.
  int CloseCode() const { return close_code_; }

 private:
  WsClient() : ws_(ioc_) {}

  void ReadLoop() {
    ws_.async_read(buffer_, [this](boost::beast::error_code ec, size_t) {
      if (ec) {
        closed_ = true;
        close_code_ = ws_.reason().code;
        return;
      }
      inbox_.push_back(boost::beast::buffers_to_string(buffer_.data()));
      buffer_.consume(buffer_.size());
      ReadLoop();
    });
  }

  template <typename Pred>
  bool RunUntil(Pred done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (ioc_.stopped()) ioc_.restart();
      if (ioc_.run_one_until(deadline) == 0 && ioc_.stopped() && !done()) {
        // Nothing left to run: wait out the time so callers see the same timing.
        ioc_.restart();
        if (ioc_.run_one_until(deadline) == 0) return done();
      }
    }
    return true;
  }

  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buffer_;
  std::deque<std::string> inbox_;
  bool closed_ = false;
  int close_code_ = 0;
};

}  // namespace kiv::testing
