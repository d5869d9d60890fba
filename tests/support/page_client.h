// Pages for end-to-end tests that behave like the browser SDK on the message path:
// one WebSocket per page to the agent's /ws, reconnecting after 1, 2, 4 … 30 s when it
// ends; ids at or below the highest one the page acknowledged are repeats, suppressed
// and acknowledged as duplicates; a skipped range is reported with a "gap" frame at
// once; acknowledgements go out in one "ack" frame when 200 are queued or 50 ms after
// the first, and wait for the next socket while none is open; "ping" at the agent's
// heartbeat interval.
//
// Each page records what it saw so a test can compare it with what was published:
// the test payloads are JSON objects whose member "u" is a unique id.
//
// Every page of a PageGroup runs on the group's one thread; Report() may be called
// from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace kiv::testing {

struct PageOptions {
  std::chrono::milliseconds reconnect_first{1000};
  std::chrono::milliseconds reconnect_max{30000};
  std::chrono::milliseconds heartbeat{25000};  // until the agent names its own
};

// What one page has seen so far.
struct PageReport {
  std::map<int64_t, std::string> received;   // every message id that came, with its "u"
  std::map<int64_t, std::string> delivered;  // ids handed to the page's code (not suppressed)
  std::set<int64_t> acked;                   // ids written in "ack" frames
  int64_t items = 0;                         // message items received, repeats included
  int64_t repeats = 0;                       // items suppressed by id
  int64_t suppressed_unseen = 0;             // suppressed ids this page never handed on
  int64_t gaps_sent = 0;
  int64_t opens = 0;                         // WebSocket handshakes completed
  int64_t drops = 0;                         // connections ended by Drop()
  int64_t subscribed = 0;                    // "subscribed" frames
  std::vector<bool> nats_status;             // "connected" of each "natsStatus" frame
  std::vector<std::string> faults;           // what no page may ever see
  std::vector<std::string> frames;           // every frame other than messages, as it came
  size_t ack_queue = 0;                      // acknowledgements not yet written
  bool open = false;
};

class Page : public std::enable_shared_from_this<Page> {
 public:
  Page(boost::asio::io_context& ioc, const std::atomic<uint16_t>& port, std::string session, PageOptions opt)
      : ioc_(ioc),
        port_(port),
        session_(std::move(session)),
        opt_(opt),
        reconnect_delay_(opt.reconnect_first),
        heartbeat_(opt.heartbeat),
        ack_timer_(ioc),
        ping_timer_(ioc),
        reconnect_timer_(ioc) {}

  const std::string& session() const { return session_; }

  void Start() {
    boost::asio::post(ioc_, [self = shared_from_this()] { self->Connect(); });
  }

  // Ends the current connection as a page would: `abrupt` drops the TCP connection,
  // otherwise a WebSocket close frame is sent. The page reconnects after its delay.
  void Drop(bool abrupt) {
    boost::asio::post(ioc_, [self = shared_from_this(), abrupt] { self->DoDrop(abrupt); });
  }

  // Sends a frame of the test's own on the open connection (dropped while none is open).
  void SendText(std::string text) {
    boost::asio::post(ioc_, [self = shared_from_this(), text = std::move(text)]() mutable { self->Send(std::move(text)); });
  }

  PageReport Report() const {
    std::lock_guard lock(mu_);
    PageReport r = report_;
    r.ack_queue = ack_queue_.size();
    return r;
  }

  // Runs on the group's thread: no reconnect, timers off, socket closed.
  void StopNow() {
    stopped_ = true;
    ack_timer_.cancel();
    ping_timer_.cancel();
    reconnect_timer_.cancel();
    if (ws_) {
      boost::beast::error_code ec;
      boost::beast::get_lowest_layer(*ws_).socket().close(ec);
    }
    ws_.reset();
    SetOpen(false);
  }

 private:
  using Ws = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  struct Out {
    std::string text;
    std::vector<int64_t> ack_ids;
  };

  void Connect() {
    if (stopped_) return;
    auto ws = std::make_shared<Ws>(ioc_);
    ws_ = ws;
    writing_ = false;
    want_close_ = false;
    out_.clear();
    const uint16_t port = port_.load();
    auto& tcp = boost::beast::get_lowest_layer(*ws);
    tcp.expires_after(std::chrono::seconds(5));
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
    tcp.async_connect(ep, [self = shared_from_this(), ws, port](boost::beast::error_code ec) {
      if (ws != self->ws_) return;
      if (ec) return self->OnClosed(ws);
      boost::beast::get_lowest_layer(*ws).expires_never();
      namespace websocket = boost::beast::websocket;
      ws->set_option(websocket::stream_base::timeout{std::chrono::seconds(5), websocket::stream_base::none(), false});
      ws->async_handshake("127.0.0.1:" + std::to_string(port), "/ws?sessionId=" + self->session_,
                          [self, ws](boost::beast::error_code ec2) {
                            if (ws != self->ws_) return;
                            if (ec2) return self->OnClosed(ws);
                            self->OnOpen();
                          });
    });
  }

  void OnOpen() {
    {
      std::lock_guard lock(mu_);
      ++report_.opens;
    }
    SetOpen(true);
    reconnect_delay_ = opt_.reconnect_first;
    StartHeartbeat();
    FlushAcks();
    ReadNext(ws_);
  }

  void SetOpen(bool open) {
    open_ = open;
    std::lock_guard lock(mu_);
    report_.open = open;
  }

  void OnClosed(const std::shared_ptr<Ws>& ws) {
    if (ws != ws_) return;
    boost::beast::error_code ec;
    boost::beast::get_lowest_layer(*ws).socket().close(ec);
    ws_.reset();
    out_.clear();
    writing_ = false;
    SetOpen(false);
    ping_timer_.cancel();
    ScheduleReconnect();
  }

  void ScheduleReconnect() {
    if (stopped_ || reconnect_pending_) return;
    reconnect_pending_ = true;
    reconnect_timer_.expires_after(reconnect_delay_);
    reconnect_delay_ = std::min(reconnect_delay_ * 2, opt_.reconnect_max);
    reconnect_timer_.async_wait([self = shared_from_this()](boost::beast::error_code ec) {
      self->reconnect_pending_ = false;
      if (!ec) self->Connect();
    });
  }

  void DoDrop(bool abrupt) {
    if (!ws_ || !open_ || want_close_) return;
    {
      std::lock_guard lock(mu_);
      ++report_.drops;
    }
    // Set for both kinds: until the failed read closes the page's side, a second
    // Drop() queued behind this one must not count the same connection again.
    want_close_ = true;
    if (abrupt) {
      boost::beast::error_code ec;
      boost::beast::get_lowest_layer(*ws_).socket().close(ec);
      return;  // the pending read fails and closes the page's side
    }
    if (!writing_) SendClose();
  }

  void SendClose() {
    auto ws = ws_;
    if (!ws) return;
    ws->async_close(boost::beast::websocket::close_code::going_away, [ws](boost::beast::error_code) {
      boost::beast::error_code ec;
      boost::beast::get_lowest_layer(*ws).socket().close(ec);
    });
  }

  void ReadNext(const std::shared_ptr<Ws>& ws) {
    auto buf = std::make_shared<boost::beast::flat_buffer>();
    ws->async_read(*buf, [self = shared_from_this(), ws, buf](boost::beast::error_code ec, size_t) {
      if (ws != self->ws_) return;
      if (ec) return self->OnClosed(ws);
      self->HandleFrame(boost::beast::buffers_to_string(buf->data()));
      if (ws == self->ws_) self->ReadNext(ws);
    });
  }

  void Send(std::string text, std::vector<int64_t> ack_ids = {}) {
    if (!ws_ || !open_) return;
    out_.push_back(Out{std::move(text), std::move(ack_ids)});
    WriteNext();
  }

  void WriteNext() {
    if (writing_ || out_.empty() || !ws_ || want_close_) return;
    writing_ = true;
    auto item = std::make_shared<Out>(std::move(out_.front()));
    out_.pop_front();
    auto ws = ws_;
    ws->text(true);
    ws->async_write(boost::asio::buffer(item->text), [self = shared_from_this(), ws, item](boost::beast::error_code ec, size_t) {
      if (ws != self->ws_) return;
      self->writing_ = false;
      if (ec) {
        boost::beast::error_code ignored;
        boost::beast::get_lowest_layer(*ws).socket().close(ignored);
        return;
      }
      if (!item->ack_ids.empty()) {
        std::lock_guard lock(self->mu_);
        self->report_.acked.insert(item->ack_ids.begin(), item->ack_ids.end());
      }
      if (self->want_close_) {
        self->SendClose();
        return;
      }
      self->WriteNext();
    });
  }

  void StartHeartbeat() {
    ping_timer_.cancel();
    ping_timer_.expires_after(heartbeat_);
    ping_timer_.async_wait([self = shared_from_this(), ws = ws_](boost::beast::error_code ec) {
      if (ec || ws != self->ws_) return;
      self->Send(R"({"type":"ping"})");
      self->StartHeartbeat();
    });
  }

  void Fault(std::string what) {
    std::lock_guard lock(mu_);
    report_.faults.push_back(session_ + ": " + std::move(what));
  }

  static std::string Str(const boost::json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  }
  static int64_t Int(const boost::json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    return v && v->is_int64() ? v->get_int64() : 0;
  }

  void HandleFrame(const std::string& text) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(text, ec);
    if (ec || !v.is_object()) return Fault("unreadable frame " + text.substr(0, 200));
    const auto& f = v.get_object();
    const std::string type = Str(f, "type");
    if (type != "message" && type != "messages") {
      std::lock_guard lock(mu_);
      report_.frames.push_back(text);
    }
    if (type == "message" || type == "messages") {
      if (Str(f, "sessionId") != session_) return Fault("frame of another session: " + text.substr(0, 200));
      if (type == "message") {
        HandleItem(Int(f, "messageId"), f.if_contains("data"));
      } else if (auto* items = f.if_contains("messages"); items && items->is_array()) {
        for (const auto& item : items->get_array()) {
          if (!item.is_object()) continue;
          HandleItem(Int(item.get_object(), "messageId"), item.get_object().if_contains("data"));
        }
      }
    } else if (type == "subscribed") {
      {
        std::lock_guard lock(mu_);
        ++report_.subscribed;
      }
      if (auto* a = f.if_contains("autoAck"); a && a->is_bool() && !a->get_bool()) {
        Fault("agent turned automatic acknowledgement off; these pages acknowledge on receipt only");
      }
      if (int64_t hb = Int(f, "heartbeatInterval"); hb > 0) {
        heartbeat_ = std::chrono::milliseconds(hb);
        StartHeartbeat();
      }
    } else if (type == "natsStatus") {
      auto* c = f.if_contains("connected");
      std::lock_guard lock(mu_);
      report_.nats_status.push_back(c && c->is_bool() && c->get_bool());
    } else if (type == "invalid" || type == "error") {
      Fault("unexpected frame " + text.substr(0, 200));
    }
  }

  void HandleItem(int64_t id, const boost::json::value* data) {
    if (id <= 0) return;
    std::string uid;
    if (data && data->is_object()) uid = Str(data->get_object(), "u");
    bool repeat = false;
    {
      std::lock_guard lock(mu_);
      ++report_.items;
      if (uid.empty()) report_.faults.push_back(session_ + ": message " + std::to_string(id) + " without a test id");
      auto [it, fresh] = report_.received.emplace(id, uid);
      if (!fresh && it->second != uid) {
        report_.faults.push_back(session_ + ": message " + std::to_string(id) + " came as " + it->second + " and as " + uid);
      }
      if (last_id_ > 0 && id > last_id_ + 1) ++report_.gaps_sent;
      if (id <= last_id_) {
        repeat = true;
        ++report_.repeats;
        if (!report_.delivered.contains(id)) ++report_.suppressed_unseen;
      } else {
        report_.delivered.emplace(id, uid);
      }
    }
    if (last_id_ > 0 && id > last_id_ + 1) {
      Send(R"({"type":"gap","fromId":)" + std::to_string(last_id_ + 1) + R"(,"toId":)" + std::to_string(id - 1) + "}");
    }
    if (repeat) {
      QueueAck(id, true);
      return;
    }
    last_id_ = id;
    QueueAck(id, false);
  }

  void QueueAck(int64_t id, bool duplicate) {
    {
      std::lock_guard lock(mu_);
      ack_queue_.emplace_back(id, duplicate);
    }
    if (ack_queue_.size() >= 200) {
      FlushAcks();
      return;
    }
    if (ack_timer_armed_) return;
    ack_timer_armed_ = true;
    ack_timer_.expires_after(std::chrono::milliseconds(50));
    ack_timer_.async_wait([self = shared_from_this()](boost::beast::error_code ec) {
      if (ec) return;
      self->ack_timer_armed_ = false;
      self->FlushAcks();
    });
  }

  void FlushAcks() {
    if (ack_queue_.empty() || !open_) {
      if (ack_queue_.empty()) {
        ack_timer_.cancel();
        ack_timer_armed_ = false;
      }
      return;
    }
    ack_timer_.cancel();
    ack_timer_armed_ = false;
    std::vector<std::pair<int64_t, bool>> queue;
    {
      std::lock_guard lock(mu_);
      queue.swap(ack_queue_);
    }
    boost::json::array ids, dups;
    std::vector<int64_t> all;
    for (auto [id, dup] : queue) {
      (dup ? dups : ids).push_back(id);
      all.push_back(id);
    }
    boost::json::object frame;
    frame["type"] = "ack";
    if (!ids.empty()) frame["messageIds"] = std::move(ids);
    if (!dups.empty()) frame["duplicateMessageIds"] = std::move(dups);
    Send(boost::json::serialize(frame), std::move(all));
  }

  boost::asio::io_context& ioc_;
  const std::atomic<uint16_t>& port_;
  const std::string session_;
  const PageOptions opt_;

  // Touched on the group's thread only.
  std::shared_ptr<Ws> ws_;
  bool open_ = false;
  bool stopped_ = false;
  bool writing_ = false;
  bool want_close_ = false;
  bool reconnect_pending_ = false;
  bool ack_timer_armed_ = false;
  std::chrono::milliseconds reconnect_delay_;
  std::chrono::milliseconds heartbeat_;
  std::deque<Out> out_;
  int64_t last_id_ = 0;  // highest id this page acknowledged: the base of repeat detection
  boost::asio::steady_timer ack_timer_;
  boost::asio::steady_timer ping_timer_;
  boost::asio::steady_timer reconnect_timer_;

  mutable std::mutex mu_;  // guards report_ and ack_queue_ for Report()
  PageReport report_;
  std::vector<std::pair<int64_t, bool>> ack_queue_;
};

// Pages that share one thread and one agent port (which a test may change when it
// restarts the agent elsewhere).
class PageGroup {
 public:
  explicit PageGroup(uint16_t port, PageOptions opt = {})
      : opt_(opt), port_(port), work_(boost::asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  ~PageGroup() { StopAll(); }
  PageGroup(const PageGroup&) = delete;
  PageGroup& operator=(const PageGroup&) = delete;

  std::shared_ptr<Page> Add(const std::string& session) {
    auto p = std::make_shared<Page>(ioc_, port_, session, opt_);
    pages_.push_back(p);
    p->Start();
    return p;
  }

  void SetPort(uint16_t port) { port_.store(port); }
  const std::vector<std::shared_ptr<Page>>& Pages() const { return pages_; }

  // Closes every page for good and ends the thread.
  void StopAll() {
    if (!thread_.joinable()) return;
    std::promise<void> done;
    boost::asio::post(ioc_, [this, &done] {
      for (auto& p : pages_) p->StopNow();
      done.set_value();
    });
    done.get_future().wait_for(std::chrono::seconds(5));
    work_.reset();
    ioc_.stop();
    thread_.join();
  }

 private:
  PageOptions opt_;
  boost::asio::io_context ioc_;
  std::atomic<uint16_t> port_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::shared_ptr<Page>> pages_;
  std::thread thread_;
};

}  // namespace kiv::testing
