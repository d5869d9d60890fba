// What the scenarios share: reading the helper programs' answers, watching the
// consumers, reading the agent's database, waiting on children, formatting figures.
#include "driver.h"

#include <sqlite3.h>

namespace kiv::bench {

// Gathers the scenarios' figures from a helper's output, the consumers' state on the server and
// the agent's SQLite file. Failure comes back as a plain value, such as an empty object, a zero
// time, -1 or false, so callers have to test for it before using a figure.
json::object LastJson(const std::string& out) {
  size_t end = out.size();
  while (end > 0) {
    // Walks the lines from the end, so a trailing newline or text after the answer is passed over:
    // "{}\nok\n" yields an empty line, then "ok", then "{}".
    size_t start = out.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = out.substr(start, end - start);
    if (!line.empty() && line.front() == '{') {
      boost::system::error_code ec;
      auto v = json::parse(line, ec);
      if (!ec && v.is_object()) return v.get_object();
    }
    if (start == 0) break;
    end = start - 1;
  }
  return {};
}

int64_t I64(const json::object& o, const char* k) {
  auto* v = o.if_contains(k);
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  if (v->is_double()) return static_cast<int64_t>(v->get_double());
  return 0;
}

double Dbl(const json::object& o, const char* k) {
  auto* v = o.if_contains(k);
  if (!v) return 0;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  return 0;
}

bool Ok(const json::object& o) {
  auto* v = o.if_contains("ok");
  return v && v->is_bool() && v->get_bool();
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// One thread per consumer polls until its goal is met, the deadline passes or the agent dies; a
// pid of 0 or less turns the last check off. Each thread writes only its own slots, which are read
// after the joins, so they need no lock. Times are those of the poll that saw the change.
Watch WatchConsumers(Nats& nats, const std::vector<std::string>& durables, bool until_done,
                     std::chrono::seconds timeout, pid_t agent) {
  std::vector<int64_t> firsts(durables.size(), 0), dones(durables.size(), 0);
  const int64_t deadline = NowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  // About 500 requests a second in all, so that watching does not load the server
  // that is being measured.
  const auto period = std::chrono::milliseconds(std::max<size_t>(5, 2 * durables.size()));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < durables.size(); ++i) {
    threads.emplace_back([&, i] {
      // Spreads the polls across the period: 100 consumers start over 198 ms of a 200 ms period.
      std::this_thread::sleep_for(std::chrono::milliseconds(2 * i));
      while (NowNs() < deadline && (agent <= 0 || ProcAlive(agent))) {
        auto p = nats.Consumer(durables[i]);
        const int64_t now = NowNs();
        if (firsts[i] == 0 && p.ok && p.delivered > 0) {
          firsts[i] = now;
          if (!until_done) return;
        }
        if (until_done && p.Done()) {
          dones[i] = now;
          return;
        }
        std::this_thread::sleep_for(period);
      }
    });
  }
  for (auto& t : threads) t.join();
  Watch w;
  for (size_t i = 0; i < durables.size(); ++i) {
    if (firsts[i] && (w.first_ns == 0 || firsts[i] < w.first_ns)) w.first_ns = firsts[i];
    if (until_done) {
      // A single unfinished consumer makes the whole result 0; otherwise it is the time of the
      // last to finish.
      if (dones[i] == 0) {
        w.done_ns = 0;
        break;
      }
      w.done_ns = std::max(w.done_ns, dones[i]);
    }
  }
  return w;
}

int64_t MarkedDelivered(const std::string& agent_dir, const std::vector<std::string>& sessions) {
  sqlite3* db = nullptr;
  const std::string path = agent_dir + "/config/kiv-nats-agent/data.db";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it still has to be closed.
    sqlite3_close(db);
    return -1;
  }
  sqlite3_busy_timeout(db, 2000);
  std::string sql = "SELECT COUNT(*) FROM messages WHERE status = 'delivered' AND session_id IN (";
  // One placeholder per session, bound below from index 1: three sessions give ?,?,?.
  for (size_t i = 0; i < sessions.size(); ++i) sql += i ? ",?" : "?";
  sql += ")";
  sqlite3_stmt* q = nullptr;
  int64_t n = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) == SQLITE_OK) {
    for (size_t i = 0; i < sessions.size(); ++i) {
      sqlite3_bind_text(q, static_cast<int>(i + 1), sessions[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    if (sqlite3_step(q) == SQLITE_ROW) n = sqlite3_column_int64(q, 0);
  }
  sqlite3_finalize(q);
  sqlite3_close(db);
  return n;
}

bool WaitWhileAlive(Process& c, std::chrono::seconds timeout, pid_t agent) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (c.Wait(20ms)) return true;
    // With the agent gone, the child gets a last 200 ms, and true still means that it exited.
    if (agent > 0 && !ProcAlive(agent)) return c.Wait(200ms).has_value();
  }
  return false;
}

// The format must take exactly one double; text beyond 63 characters is cut off.
std::string Fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

std::string Rate(double r) {
  char b[64];
  std::snprintf(b, sizeof b, "%.0f msg/s", r);
  return b;
}

}  // namespace kiv::bench
