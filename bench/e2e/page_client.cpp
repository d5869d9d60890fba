// Browser pages for the benchmarks: WebSocket connections to the agent's /ws that
// behave like the browser SDK where it matters for load. Each page reports skipped
// ids with a "gap" frame at once, treats ids at or below the highest one it has
// acknowledged as repeats, queues every id and sends the queue as one "ack" frame
// when it holds 200 ids or 50 ms after the first one queued, pings at the agent's
// heartbeat interval and reconnects after 1, 2, 4 … 30 s when the connection ends.
//
//   kiv_bench_page --port P --sessions a,b --pages 2 --expect N
//                  [--connect-only] [--timeout-s 120] [--read-rate BYTES_PER_S]
//
// With --read-rate each page reads no faster than that many bytes a second (counted
// from each connect), as a page on a slow machine or link would.
//
// The run is complete when each of the N test messages of every session reached at
// least one page of that session and every page has written the acknowledgements it
// owes. Prints "READY <ns>" once every page got its "subscribed" frame (with
// --connect-only it then closes them and ends), and at the end one JSON line with the
// times (CLOCK_MONOTONIC ns), each page's counts, and publish-to-page latency
// percentiles over the first receipt of each message by each page.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common.h"

using namespace kiv::bench;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using Tcp = asio::ip::tcp;

namespace {

constexpr size_t kAckFlushMax = 200;

int64_t WallMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1'000'000;
}
constexpr auto kAckFlushInterval = std::chrono::milliseconds(50);
constexpr int kReconnectFirstMs = 1000;
constexpr int kReconnectMaxMs = 30000;

// Which test messages of a session some page of it has received. A page that opens
// the session after another page acknowledged messages does not get those (replay
// starts above the session's watermark), so a run is complete when every message of
// every session reached at least one of its pages, not every page.
struct Coverage {
  std::vector<uint8_t> seen;
  int64_t count = 0;
};

struct Totals {
  std::vector<int64_t> latencies;
  // (receipt, latency) of every first receipt, kept only for --latency-dump.
  std::vector<std::pair<int64_t, int64_t>> timeline;
  bool keep_timeline = false;
  // Milliseconds from the agent storing a message (its "timestamp") to a page
  // receiving it: how long messages wait inside the agent, its queues included.
  std::vector<int64_t> stored_to_page_ms;
  int pages_subscribed = 0;
  int pages = 0;
  int sessions = 0;
  int sessions_covered = 0;
  bool connect_only = false;
  bool ready_printed = false;
  int64_t done_ns = 0;
  std::function<void()> all_done;
  // Called after every change that can complete the run.
  std::function<void()> check;
};

class Page : public std::enable_shared_from_this<Page> {
 public:
  Page(asio::io_context& ioc, uint16_t port, std::string session, int64_t expect, Totals& totals,
       std::shared_ptr<Coverage> coverage, int64_t read_rate)
      : ioc_(ioc),
        port_(port),
        session_(std::move(session)),
        expect_(expect),
        read_rate_(read_rate),
        totals_(totals),
        coverage_(std::move(coverage)),
        ack_timer_(ioc),
        ping_timer_(ioc),
        reconnect_timer_(ioc),
        read_timer_(ioc),
        seen_(static_cast<size_t>(expect), 0) {}

  void Start() { Connect(); }

  void Close() {
    stopped_ = true;
    CancelAckTimer();
    ping_timer_.cancel();
    reconnect_timer_.cancel();
    read_timer_.cancel();
    if (ws_) {
      beast::error_code ec;
      beast::get_lowest_layer(*ws_).socket().close(ec);
    }
  }

  std::string Report() const {
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "{\"session\":\"%s\",\"done\":%s,\"unique\":%lld,\"items\":%lld,\"repeats\":%lld,\"gaps\":%lld,"
                  "\"ack_frames\":%lld,\"reconnects\":%d,\"connect_ns\":%lld,\"subscribed_ns\":%lld,"
                  "\"first_ns\":%lld,\"done_ns\":%lld}",
                  session_.c_str(), done_ ? "true" : "false", static_cast<long long>(unique_),
                  static_cast<long long>(items_), static_cast<long long>(repeats_), static_cast<long long>(gaps_),
                  static_cast<long long>(ack_frames_), reconnects_, static_cast<long long>(connect_ns_),
                  static_cast<long long>(subscribed_ns_), static_cast<long long>(first_ns_),
                  static_cast<long long>(done_ns_));
    return buf;
  }

  bool done() const { return done_; }
  // Nothing queued or being written: every acknowledgement it owes has gone out.
  bool Idle() const { return queue_.empty() && !writing_ && outq_.empty(); }
  int64_t FirstNs() const { return first_ns_; }
  int64_t DoneNs() const { return done_ns_; }
  int64_t ConnectNs() const { return connect_ns_; }

 private:
  using Ws = websocket::stream<beast::tcp_stream>;

  void Connect() {
    if (stopped_) return;
    ++generation_;
    const int gen = generation_;
    ws_ = std::make_unique<Ws>(ioc_);
    ws_->read_message_max(64 << 20);
    open_ = false;
    writing_ = false;
    outq_.clear();
    if (connect_ns_ == 0) connect_ns_ = NowNs();
    auto self = shared_from_this();
    Tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port_);
    beast::get_lowest_layer(*ws_).async_connect(ep, [this, self, gen](beast::error_code ec) {
      if (gen != generation_ || stopped_) return;
      if (ec) return Lost();
      // As browsers do: acknowledgements go out when written, not after the agent's
      // delayed ACK of the frame before.
      beast::error_code nodelay_ec;
      beast::get_lowest_layer(*ws_).socket().set_option(Tcp::no_delay(true), nodelay_ec);
      const std::string target = "/ws?sessionId=" + session_;
      ws_->async_handshake("127.0.0.1:" + std::to_string(port_), target, [this, self, gen](beast::error_code ec2) {
        if (gen != generation_ || stopped_) return;
        if (ec2) return Lost();
        open_ = true;
        read_bytes_ = 0;
        read_since_ns_ = NowNs();
        reconnect_ms_ = kReconnectFirstMs;
        FlushAcks();
        SchedulePing();
        Read(gen);
      });
    });
  }

  void Lost() {
    if (stopped_) return;
    open_ = false;
    ++reconnects_;
    ping_timer_.cancel();
    auto self = shared_from_this();
    reconnect_timer_.expires_after(std::chrono::milliseconds(reconnect_ms_));
    reconnect_ms_ = std::min(reconnect_ms_ * 2, kReconnectMaxMs);
    reconnect_timer_.async_wait([this, self](beast::error_code ec) {
      if (!ec) Connect();
    });
  }

  void Read(int gen) {
    auto self = shared_from_this();
    ws_->async_read(buf_, [this, self, gen](beast::error_code ec, size_t) {
      if (gen != generation_ || stopped_) return;
      if (ec) return Lost();
      std::string_view text(static_cast<const char*>(buf_.cdata().data()), buf_.size());
      HandleFrame(text);
      read_bytes_ += static_cast<int64_t>(buf_.size());
      buf_.consume(buf_.size());
      ReadLater(gen);
    });
  }

  // The next read, once the bytes read so far fit the read rate.
  void ReadLater(int gen) {
    if (read_rate_ <= 0) return Read(gen);
    const int64_t due_ns = read_since_ns_ + read_bytes_ * 1'000'000'000 / read_rate_;
    const int64_t wait_ns = due_ns - NowNs();
    if (wait_ns <= 0) return Read(gen);
    auto self = shared_from_this();
    read_timer_.expires_after(std::chrono::nanoseconds(wait_ns));
    read_timer_.async_wait([this, self, gen](beast::error_code ec) {
      if (ec || gen != generation_ || stopped_) return;
      Read(gen);
    });
  }

  void HandleFrame(std::string_view text) {
    const int64_t now = NowNs();
    json::monotonic_resource mr(scratch_, sizeof scratch_);
    boost::system::error_code ec;
    json::value v = json::parse(text, ec, &mr);
    if (ec || !v.is_object()) return;
    const json::object& o = v.get_object();
    const json::value* type = o.if_contains("type");
    if (type == nullptr || !type->is_string()) return;
    const json::string& t = type->get_string();
    if (t == "message") {
      HandleMessage(o, now);
    } else if (t == "messages") {
      if (const json::value* list = o.if_contains("messages"); list && list->is_array()) {
        for (const json::value& item : list->get_array()) {
          if (item.is_object()) HandleMessage(item.get_object(), now);
        }
      }
    } else if (t == "subscribed") {
      if (const json::value* hb = o.if_contains("heartbeatInterval"); hb && hb->is_int64() && hb->get_int64() > 0) {
        heartbeat_ms_ = hb->get_int64();
        SchedulePing();
      }
      if (subscribed_ns_ == 0) {
        subscribed_ns_ = now;
        ++totals_.pages_subscribed;
        if (totals_.pages_subscribed == totals_.pages && !totals_.ready_printed) {
          totals_.ready_printed = true;
          std::printf("READY %lld\n", static_cast<long long>(now));
          std::fflush(stdout);
          if (totals_.connect_only && totals_.all_done) totals_.all_done();
        }
      }
    } else if (t == "invalid") {
      stopped_ = true;
    }
    CheckDone();
  }

  void HandleMessage(const json::object& m, int64_t now) {
    const json::value* idv = m.if_contains("messageId");
    if (idv == nullptr || !idv->is_int64()) return;
    const int64_t id = idv->get_int64();
    ++items_;
    if (last_id_ > 0 && id > last_id_ + 1) {
      Send("{\"type\":\"gap\",\"fromId\":" + std::to_string(last_id_ + 1) + ",\"toId\":" + std::to_string(id - 1) + "}");
      ++gaps_;
    }
    if (id <= last_id_) {
      ++repeats_;
      QueueAck(id, true);
      return;
    }
    last_id_ = id;
    QueueAck(id, false);
    if (first_ns_ == 0) first_ns_ = now;
    const json::value* data = m.if_contains("data");
    if (data == nullptr || !data->is_object()) return;
    const json::object& d = data->get_object();
    const json::value* seq = d.if_contains("seq");
    const json::value* sent = d.if_contains("t");
    if (seq == nullptr || !seq->is_int64() || sent == nullptr || !sent->is_int64()) return;
    const int64_t s = seq->get_int64();
    if (s < 0 || s >= expect_ || seen_[static_cast<size_t>(s)]) return;
    seen_[static_cast<size_t>(s)] = 1;
    ++unique_;
    if (const json::value* ts = m.if_contains("timestamp"); ts && ts->is_int64()) {
      totals_.stored_to_page_ms.push_back(WallMs() - ts->get_int64());
    }
    if (!coverage_->seen[static_cast<size_t>(s)]) {
      coverage_->seen[static_cast<size_t>(s)] = 1;
      if (++coverage_->count == expect_) ++totals_.sessions_covered;
    }
    totals_.latencies.push_back(now - sent->get_int64());
    if (totals_.keep_timeline) totals_.timeline.emplace_back(now, now - sent->get_int64());
  }

  void QueueAck(int64_t id, bool duplicate) {
    if (id <= 0) return;
    queue_.emplace_back(id, duplicate);
    if (queue_.size() >= kAckFlushMax) {
      FlushAcks();
      return;
    }
    if (!ack_timer_running_) {
      ack_timer_running_ = true;
      const uint64_t gen = ++ack_timer_gen_;
      auto self = shared_from_this();
      ack_timer_.expires_after(kAckFlushInterval);
      ack_timer_.async_wait([this, self, gen](beast::error_code ec) {
        // A cancelled wait can still be queued when a new one starts; only the
        // newest one counts.
        if (gen != ack_timer_gen_) return;
        ack_timer_running_ = false;
        if (!ec) FlushAcks();
      });
    }
  }

  void CancelAckTimer() {
    if (!ack_timer_running_) return;
    ack_timer_running_ = false;
    ++ack_timer_gen_;
    ack_timer_.cancel();
  }

  void FlushAcks() {
    if (queue_.empty()) {
      CancelAckTimer();
      return;
    }
    if (!open_) return;
    CancelAckTimer();
    std::string ids, dups;
    for (const auto& [id, dup] : queue_) {
      std::string& to = dup ? dups : ids;
      if (!to.empty()) to += ',';
      to += std::to_string(id);
    }
    queue_.clear();
    std::string frame = "{\"type\":\"ack\"";
    if (!ids.empty()) frame += ",\"messageIds\":[" + ids + "]";
    if (!dups.empty()) frame += ",\"duplicateMessageIds\":[" + dups + "]";
    frame += "}";
    ++ack_frames_;
    Send(std::move(frame));
  }

  void SchedulePing() {
    if (!open_) return;
    auto self = shared_from_this();
    ping_timer_.expires_after(std::chrono::milliseconds(heartbeat_ms_));
    ping_timer_.async_wait([this, self](beast::error_code ec) {
      if (ec || !open_) return;
      Send("{\"type\":\"ping\"}");
      SchedulePing();
    });
  }

  void Send(std::string frame) {
    if (!open_) return;  // like the SDK: frames to a closed socket are dropped
    outq_.push_back(std::move(frame));
    if (!writing_) WriteNext();
  }

  void WriteNext() {
    if (outq_.empty()) {
      writing_ = false;
      CheckDone();
      return;
    }
    writing_ = true;
    ws_->text(true);
    auto self = shared_from_this();
    const int gen = generation_;
    ws_->async_write(asio::buffer(outq_.front()), [this, self, gen](beast::error_code ec, size_t) {
      if (gen != generation_ || stopped_) return;
      outq_.pop_front();
      if (ec) {
        writing_ = false;
        return;  // the read side notices the end and reconnects
      }
      WriteNext();
    });
  }

  void CheckDone() {
    if (!done_ && unique_ >= expect_ && Idle()) {
      done_ = true;
      done_ns_ = NowNs();
    }
    if (totals_.check) totals_.check();
  }

  asio::io_context& ioc_;
  uint16_t port_;
  std::string session_;
  int64_t expect_;
  int64_t read_rate_;  // bytes a second, 0: as fast as they come
  int64_t read_bytes_ = 0;
  int64_t read_since_ns_ = 0;
  Totals& totals_;
  std::shared_ptr<Coverage> coverage_;
  std::unique_ptr<Ws> ws_;
  beast::flat_buffer buf_;
  asio::steady_timer ack_timer_;
  asio::steady_timer ping_timer_;
  asio::steady_timer reconnect_timer_;
  asio::steady_timer read_timer_;
  bool ack_timer_running_ = false;
  uint64_t ack_timer_gen_ = 0;
  std::deque<std::string> outq_;
  bool writing_ = false;
  bool open_ = false;
  bool stopped_ = false;
  int generation_ = 0;
  int reconnect_ms_ = kReconnectFirstMs;
  int64_t heartbeat_ms_ = 25000;
  int64_t last_id_ = 0;
  std::vector<std::pair<int64_t, bool>> queue_;
  std::vector<uint8_t> seen_;
  unsigned char scratch_[256 * 1024];
  int64_t unique_ = 0, items_ = 0, repeats_ = 0, gaps_ = 0, ack_frames_ = 0;
  int reconnects_ = 0;
  bool done_ = false;
  int64_t connect_ns_ = 0, subscribed_ns_ = 0, first_ns_ = 0, done_ns_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Args args(argc, argv);
  const auto port = static_cast<uint16_t>(args.Int("port", 8865));
  const auto sessions = args.List("sessions");
  const int per_session = static_cast<int>(args.Int("pages", 1));
  const int64_t expect = args.Int("expect", 0);
  const int64_t timeout_s = args.Int("timeout-s", 120);
  const int64_t read_rate = args.Int("read-rate", 0);
  if (sessions.empty()) {
    std::fprintf(stderr, "--sessions is required\n");
    return 2;
  }

  asio::io_context ioc;
  Totals totals;
  totals.connect_only = args.Has("connect-only");
  const std::string dump = args.Str("latency-dump");
  totals.keep_timeline = !dump.empty();
  totals.pages = static_cast<int>(sessions.size()) * per_session;
  totals.sessions = static_cast<int>(sessions.size());
  std::vector<std::shared_ptr<Page>> pages;
  for (const auto& s : sessions) {
    auto coverage = std::make_shared<Coverage>();
    coverage->seen.assign(static_cast<size_t>(expect), 0);
    for (int i = 0; i < per_session; ++i) {
      pages.push_back(std::make_shared<Page>(ioc, port, s, expect, totals, coverage, read_rate));
    }
  }
  asio::steady_timer deadline(ioc);
  auto finish = [&](const char* why) {
    if (totals.sessions_covered < totals.sessions && !totals.connect_only) {
      std::fprintf(stderr, "ending (%s) with %d of %d sessions complete\n", why, totals.sessions_covered,
                   totals.sessions);
    }
    deadline.cancel();
    for (auto& p : pages) p->Close();
  };
  totals.all_done = [&] { finish("all done"); };
  totals.check = [&] {
    if (totals.done_ns != 0 || totals.connect_only || totals.sessions_covered < totals.sessions) return;
    for (const auto& p : pages) {
      if (!p->Idle()) return;
    }
    totals.done_ns = NowNs();
    finish("all done");
  };
  deadline.expires_after(std::chrono::seconds(timeout_s));
  deadline.async_wait([&](beast::error_code ec) {
    if (!ec) finish("time-out");
  });
  for (auto& p : pages) p->Start();
  ioc.run();

  int64_t first = 0, connect = 0;
  const int64_t done = totals.done_ns;
  const bool all = done != 0;
  std::string list;
  for (auto& p : pages) {
    if (p->FirstNs() && (first == 0 || p->FirstNs() < first)) first = p->FirstNs();
    if (p->ConnectNs() && (connect == 0 || p->ConnectNs() < connect)) connect = p->ConnectNs();
    if (!list.empty()) list += ',';
    list += p->Report();
  }
  if (!dump.empty()) {
    // One line per message: when the page got it and how long after publishing,
    // both in nanoseconds; for finding out when slow messages happen.
    if (FILE* f = std::fopen(dump.c_str(), "w")) {
      for (const auto& [at, lat] : totals.timeline) {
        std::fprintf(f, "%lld %lld\n", static_cast<long long>(at), static_cast<long long>(lat));
      }
      std::fclose(f);
    }
  }
  const size_t n = totals.latencies.size();
  const int64_t p50 = Percentile(totals.latencies, 0.50);
  const int64_t p99 = Percentile(totals.latencies, 0.99);
  const int64_t pmax = totals.latencies.empty() ? 0 : totals.latencies.back();
  const int64_t stored_p50 = Percentile(totals.stored_to_page_ms, 0.50);
  const int64_t stored_max = totals.stored_to_page_ms.empty() ? 0 : totals.stored_to_page_ms.back();
  std::printf(
      "{\"ok\":%s,\"connect_ns\":%lld,\"first_ns\":%lld,\"done_ns\":%lld,\"lat_n\":%zu,\"p50_us\":%.1f,"
      "\"p99_us\":%.1f,\"max_us\":%.1f,\"stored_to_page_p50_ms\":%lld,\"stored_to_page_max_ms\":%lld,"
      "\"pages\":[%s]}\n",
      (all || totals.connect_only) ? "true" : "false", static_cast<long long>(connect), static_cast<long long>(first),
      static_cast<long long>(done), n, p50 / 1000.0, p99 / 1000.0, pmax / 1000.0,
      static_cast<long long>(stored_p50), static_cast<long long>(stored_max), list.c_str());
  std::fflush(stdout);
  return all || totals.connect_only ? 0 : 1;
}
