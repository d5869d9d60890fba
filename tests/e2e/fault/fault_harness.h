// Pieces shared by the fault tests: the agent binary under test, a back-end that
// publishes numbered test messages through JetStream, a read look into data.db, and
// the checks of what pages saw against what was published.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/js_backend.h"
#include "support/net.h"
#include "support/page_client.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kiv::fault {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout, std::chrono::milliseconds poll = 50ms) {
  auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

// The seed of a test's random choices: KIV_FAULT_SEED when set, else a fixed one, so
// a run repeats its schedule and a failing schedule can be replayed.
inline uint32_t Seed(uint32_t fixed) {
  uint32_t seed = fixed;
  if (const char* s = std::getenv("KIV_FAULT_SEED"); s && *s) seed = static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
  std::cout << "[ seed     ] " << seed << " (set KIV_FAULT_SEED to replay another)" << std::endl;
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  return seed;
}

// One test message as the back-end published it.
struct Published {
  std::string uid;
  std::string session;
  uint64_t seq = 0;  // stream sequence that JetStream confirmed
};

// A site's back-end: creates the streams and publishes through JetStream, riding out
// server restarts (the client reconnects; a publish is retried under the same message
// id, so JetStream stores it once).
class Backend : public testing::JsBackend {
 public:
  using JsBackend::JsBackend;

  // The stream sequence JetStream confirmed, or 0 when it did not before `deadline`.
  uint64_t Publish(const std::string& subject, const std::string& data, const std::string& msg_id,
                   Clock::time_point deadline, const std::atomic<bool>* stop = nullptr) {
    while (Clock::now() < deadline && !(stop && *stop)) {
      auto ack = js_->Publish(subject, {{"Nats-Msg-Id", msg_id}}, data);
      uint64_t seq = ack ? ack->seq : 0;
      if (seq > 0) return seq;
      std::this_thread::sleep_for(100ms);
    }
    return 0;
  }

  struct ConsumerState {
    uint64_t ack_floor_stream = 0;
    uint64_t delivered_stream = 0;
    int64_t num_redelivered = 0;
    int64_t num_ack_pending = 0;
    uint64_t num_pending = 0;
  };
  std::optional<ConsumerState> Consumer(const std::string& stream, const std::string& durable) {
    auto ci = js_->GetConsumerInfo(stream, durable);
    if (!ci) return std::nullopt;
    return ConsumerState{ci->ack_floor.stream_seq, ci->delivered.stream_seq, ci->num_redelivered,
                         ci->num_ack_pending, ci->num_pending};
  }

  // Number of messages the stream holds; 0 when unreadable.
  uint64_t StreamMessages(const std::string& stream) {
    auto si = js_->GetStreamInfo(stream);
    return si ? si->state.messages : 0;
  }
};

// Test payload: a JSON object whose "u" is the message's unique id.
inline std::string Payload(const std::string& uid, size_t size) {
  std::string p = R"({"u":")" + uid + R"(","pad":")";
  const size_t tail = 2;
  if (p.size() + tail < size) p.append(size - p.size() - tail, 'x');
  p += "\"}";
  return p;
}

// Publishes `per_session` messages to each session, round robin, at about `rate`
// messages a second, on a thread of its own; or fewer, when told to finish sooner.
class Flood {
 public:
  Flood(Backend& backend, std::vector<std::string> sessions, int per_session, int rate, size_t size,
        std::string tag)
      : backend_(backend), sessions_(std::move(sessions)), per_session_(per_session), rate_(rate), size_(size),
        tag_(std::move(tag)) {}
  // A test that gave up early stops the flood here rather than wait for it.
  ~Flood() {
    stop_ = true;
    Join();
  }

  void Start(std::chrono::seconds limit = 120s) {
    thread_ = std::thread([this, limit] {
      const auto start = Clock::now();
      const auto deadline = start + limit;
      int i = 0;
      for (int k = 0; k < per_session_; ++k) {
        for (const auto& s : sessions_) {
          if (stop_) {
            failed_ = true;
            return;
          }
          if (finish_) return;
          auto due = start + std::chrono::microseconds(int64_t{1000000} * i / rate_);
          if (due > Clock::now()) std::this_thread::sleep_until(due);
          ++i;
          Published p{tag_ + "-" + s + "-" + std::to_string(k), s, 0};
          p.seq = backend_.Publish("kiv.session." + s, Payload(p.uid, size_), p.uid, deadline, &stop_);
          if (p.seq == 0) {
            failed_ = true;
            return;
          }
          std::lock_guard lock(mu_);
          published_.push_back(std::move(p));
        }
      }
    });
  }
  // Ends the flood, complete, before its next message: for a test whose faults take
  // as long as the system under test needs to recover, and which floods until then.
  void Finish() { finish_ = true; }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool Failed() const { return failed_; }
  size_t count() const {
    std::lock_guard lock(mu_);
    return published_.size();
  }
  std::vector<Published> PublishedSoFar() const {
    std::lock_guard lock(mu_);
    return published_;
  }

 private:
  Backend& backend_;
  std::vector<std::string> sessions_;
  int per_session_;
  int rate_;
  size_t size_;
  std::string tag_;
  std::thread thread_;
  std::atomic<bool> failed_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> finish_{false};
  mutable std::mutex mu_;
  std::vector<Published> published_;
};

// The agent binary with its own HOME and configuration folder; started again on the
// same folder after a kill.
class Agent {
 public:
  // `cfg_root` is XDG_CONFIG_HOME; the agent keeps config.json and data.db in its
  // folder "kiv-nats-agent".
  // KIV_FAULT_CONFIG (members such as `, "dbFlushIntervalMs": 0`) is added to every
  // configuration, to run the same faults under other settings.
  Agent(std::string home, std::string cfg_root, const std::string& nats_url, const std::string& extra)
      : home_(std::move(home)), cfg_root_(std::move(cfg_root)) {
    fs::create_directories(dir());
    const char* more = std::getenv("KIV_FAULT_CONFIG");
    std::ofstream(dir() + "/config.json") << "{\"port\": " << testing::FreePort() << ", \"natsUrl\": \"" << nats_url
                                          << "\", \"logToFile\": false, \"logLevel\": \"info\"" << extra
                                          << (more ? more : "") << "}";
  }
  ~Agent() {
    if (proc_) {
      proc_->Signal(SIGKILL);
      proc_->Wait(10s);
    }
  }

  std::string dir() const { return cfg_root_ + "/kiv-nats-agent"; }
  std::string DbPath() const { return dir() + "/data.db"; }
  uint16_t port() const { return port_; }
  int Starts() const { return starts_; }

  // Starts the binary and waits until it listens; the port is read from its log.
  bool Start() {
    ++starts_;
    log_path_ = home_ + "/agent-" + std::to_string(starts_) + ".log";
    proc_ = std::make_unique<testing::Process>(Binary(), std::vector<std::string>{},
                                               std::map<std::string, std::string>{{"HOME", home_},
                                                                                  {"XDG_CONFIG_HOME", cfg_root_},
                                                                                  {"XDG_DATA_HOME", home_ + "/data"},
                                                                                  {"KIV_WAIT_PID", ""}},
                                               log_path_);
    if (!proc_->WaitForStderr("服务已启动", 15s)) return false;
    std::string log = proc_->Stderr();
    size_t at = log.find("服务已启动");
    size_t addr = log.find("addr=127.0.0.1:", at);
    if (addr == std::string::npos) return false;
    port_ = static_cast<uint16_t>(std::stoi(log.substr(addr + 15)));
    return true;
  }

  // True while the process runs; a process that ended on its own is a fault the
  // caller reports.
  bool Running() { return proc_ && !proc_->Exited(); }

  // SIGKILL; returns false when the process had already ended on its own.
  bool Kill() {
    if (!proc_) return false;
    bool was_running = !proc_->Exited();
    proc_->Signal(SIGKILL);
    auto st = proc_->Wait(10s);
    logs_ += proc_->Stderr();
    proc_.reset();
    return was_running && st == -SIGKILL;
  }

  // SIGTERM and the exit status (nullopt when it did not end within 20 s).
  std::optional<int> Stop() {
    if (!proc_) return std::nullopt;
    proc_->Signal(SIGTERM);
    auto st = proc_->Wait(20s);
    if (!st) {
      proc_->Signal(SIGKILL);
      proc_->Wait(10s);
    }
    logs_ += proc_->Stderr();
    proc_.reset();
    return st;
  }

  // The binary under test: the build's own, or KIV_AGENT_BIN from the environment
  // (a sanitizer build, for instance).
  static std::string Binary() {
    const char* env = std::getenv("KIV_AGENT_BIN");
    return env && *env ? env : KIV_AGENT_BIN;
  }

  // Everything every run wrote to standard error.
  std::string Log() const { return logs_ + (proc_ ? proc_->Stderr() : std::string()); }

 private:
  std::string home_;
  std::string cfg_root_;
  std::unique_ptr<testing::Process> proc_;
  std::string log_path_;
  std::string logs_;
  uint16_t port_ = 0;
  int starts_ = 0;
};

// A look into data.db (read only while the agent runs; SQLite readers see only
// committed transactions).
class Db {
 public:
  explicit Db(const std::string& path, bool read_only = true) {
    int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
    } else {
      sqlite3_busy_timeout(db_, 5000);
    }
  }
  ~Db() { sqlite3_close(db_); }
  bool ok() const { return db_ != nullptr; }

  // Rows of text columns.
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    if (!db_) return out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db_) << " in " << sql;
      return out;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
      }
      out.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(db_) << " in " << sql;
    sqlite3_finalize(st);
    return out;
  }
  int64_t Int(const std::string& sql) {
    auto rows = Rows(sql);
    return rows.empty() || rows[0].empty() || rows[0][0].empty() ? 0 : std::stoll(rows[0][0]);
  }

 private:
  sqlite3* db_ = nullptr;
};

// The statistics in data.db equal the aggregate over `messages`: every session_stats
// row, the counters of stored and delivered rows, and the gap counter against
// message_gaps.
inline void ExpectStatsMatchMessages(Db& db) {
  const std::string aggregate =
      "SELECT session_id, COUNT(*), SUM(status = 'delivered'), MIN(created_at), MAX(created_at) "
      "FROM messages GROUP BY session_id ORDER BY session_id";
  const std::string kept = "SELECT session_id, total, delivered, first_at, last_at FROM session_stats ORDER BY session_id";
  EXPECT_EQ(db.Rows(kept), db.Rows(aggregate)) << "session_stats against messages";
  EXPECT_EQ(db.Int("SELECT value FROM stats WHERE key = 'total_messages'"), db.Int("SELECT COUNT(*) FROM messages"));
  EXPECT_EQ(db.Int("SELECT value FROM stats WHERE key = 'delivered_messages'"),
            db.Int("SELECT COUNT(*) FROM messages WHERE status = 'delivered'"));
  EXPECT_EQ(db.Int("SELECT value FROM stats WHERE key = 'lost_messages'"), db.Int("SELECT COUNT(*) FROM message_gaps"));
  EXPECT_EQ(db.Int("SELECT value FROM stats WHERE key = 'stats_rebuilt_v2'"), 1);
  // The watermark is an id of the session that a page acknowledged, and last_seq
  // covers every stored sequence.
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM sessions s WHERE delivered_id > 0 AND NOT EXISTS "
                   "(SELECT 1 FROM messages m WHERE m.id = s.delivered_id AND m.session_id = s.session_id)"),
            0);
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM (SELECT session_id, MAX(stream_seq) AS top FROM messages GROUP BY session_id) m "
                   "LEFT JOIN sessions s USING (session_id) WHERE s.last_seq IS NULL OR s.last_seq < m.top"),
            0);
}

// Every published message is stored once, in its session, under the sequence
// JetStream gave it, and is delivered.
inline void ExpectStoredOnceAndDelivered(Db& db, const std::vector<Published>& published) {
  std::map<std::string, std::vector<std::string>> by_uid;
  for (auto& row : db.Rows("SELECT json_extract(data, '$.u'), session_id, stream_seq, status, id FROM messages")) {
    by_uid[row[0]] = row;
  }
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM messages"), static_cast<int64_t>(published.size()));
  EXPECT_EQ(db.Int("SELECT COUNT(DISTINCT json_extract(data, '$.u')) FROM messages"), static_cast<int64_t>(by_uid.size()));
  size_t missing = 0, misplaced = 0, undelivered = 0;
  for (const auto& p : published) {
    auto it = by_uid.find(p.uid);
    if (it == by_uid.end()) {
      if (++missing <= 5) ADD_FAILURE() << "not stored: " << p.uid;
      continue;
    }
    const auto& row = it->second;
    if (row[1] != p.session || row[2] != std::to_string(p.seq)) {
      if (++misplaced <= 5) ADD_FAILURE() << p.uid << " stored as " << row[1] << " seq " << row[2] << ", published seq " << p.seq;
    }
    if (row[3] != "delivered" && ++undelivered <= 5) ADD_FAILURE() << p.uid << " (id " << row[4] << ") is " << row[3];
  }
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(misplaced, 0u);
  EXPECT_EQ(undelivered, 0u);
}

// What the pages of all sessions saw, checked against what was published.
struct Coverage {
  size_t published = 0;
  size_t reached = 0;          // published messages that came to a page of their session
  size_t handed_on = 0;        // ... and that a page handed to its code
  int64_t items = 0;           // message items the pages received
  int64_t repeats = 0;         // of them suppressed by id
  int64_t suppressed_unseen = 0;
  std::vector<std::string> missing;  // a few of the published ids that reached no page
  std::vector<std::string> faults;

  bool Complete() const { return reached == published && handed_on == published && faults.empty(); }
  std::string Summary() const {
    std::ostringstream s;
    s << "published " << published << ", reached a page " << reached << ", handed on " << handed_on << ", items "
      << items << ", repeats " << repeats << " (suppressed before first hand-on " << suppressed_unseen << ")";
    for (const auto& m : missing) s << "\n  missing " << m;
    for (size_t i = 0; i < faults.size() && i < 20; ++i) s << "\n  FAULT " << faults[i];
    return s.str();
  }
};

inline Coverage Cover(const std::vector<Published>& published, const std::vector<std::shared_ptr<testing::Page>>& pages) {
  Coverage c;
  c.published = published.size();
  std::map<std::string, std::string> session_of;
  for (const auto& p : published) session_of[p.uid] = p.session;
  std::map<std::string, std::set<int64_t>> ids_of;     // uid -> message ids pages saw it under
  std::set<std::string> handed;
  std::map<int64_t, std::string> uid_of;
  for (const auto& page : pages) {
    auto r = page->Report();
    c.items += r.items;
    c.repeats += r.repeats;
    c.suppressed_unseen += r.suppressed_unseen;
    c.faults.insert(c.faults.end(), r.faults.begin(), r.faults.end());
    for (const auto& [id, uid] : r.received) {
      auto s = session_of.find(uid);
      if (s == session_of.end()) continue;  // published but not yet confirmed, or foreign: see below
      if (s->second != page->session()) {
        c.faults.push_back("page of " + page->session() + " got " + uid);
        continue;
      }
      ids_of[uid].insert(id);
      auto [it, fresh] = uid_of.emplace(id, uid);
      if (!fresh && it->second != uid) c.faults.push_back("id " + std::to_string(id) + " is " + it->second + " and " + uid);
    }
    for (const auto& [id, uid] : r.delivered) handed.insert(uid);
  }
  for (const auto& [uid, ids] : ids_of) {
    // One published message under two ids: stored twice, and the SDK, which tells
    // repeats by id, would hand it to the page twice.
    if (ids.size() > 1) c.faults.push_back(uid + " came under " + std::to_string(ids.size()) + " message ids");
  }
  for (const auto& p : published) {
    if (ids_of.contains(p.uid)) {
      ++c.reached;
    } else if (c.missing.size() < 5) {
      c.missing.push_back(p.uid + " (seq " + std::to_string(p.seq) + ")");
    }
    if (handed.contains(p.uid)) ++c.handed_on;
  }
  return c;
}

// Waits until every published message reached a page and every page has written its
// acknowledgements.
inline Coverage AwaitCoverage(const std::vector<Published>& published, const testing::PageGroup& group,
                              std::chrono::milliseconds timeout, const std::function<bool()>& healthy = {}) {
  Coverage c;
  WaitFor(
      [&] {
        c = Cover(published, group.Pages());
        if (healthy && !healthy()) return true;  // no use waiting
        if (!c.Complete()) return false;
        for (const auto& p : group.Pages()) {
          if (p->Report().ack_queue > 0) return false;
        }
        return true;
      },
      timeout, 200ms);
  return c;
}

// Waits until data.db shows every stored message delivered (the pages' acknowledgements
// applied); returns the number still "received".
inline int64_t AwaitAllDelivered(const std::string& db_path, std::chrono::milliseconds timeout) {
  int64_t left = -1;
  WaitFor(
      [&] {
        Db db(db_path);
        left = db.ok() ? db.Int("SELECT COUNT(*) FROM messages WHERE status != 'delivered'") : -1;
        return left == 0;
      },
      timeout, 200ms);
  return left;
}

inline size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace kiv::fault
