// Shared pieces of the natsclient integration tests: a test-side JetStream admin
// connection, an agent-side harness (store, config, Client, Manager, recorded
// hand-offs and log lines), and waiting helpers.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "config/config.h"
#include "logging/logging.h"
#include "nats/conn.h"
#include "nats/jetstream.h"
#include "natsclient/natsclient.h"
#include "store/store.h"
#include "support/nats_server.h"
#include "support/temp_dir.h"

namespace kiv::natsclient {

// Reaches into the manager for the redelivery scan and the consumer settings.
class ManagerTestPeer {
 public:
  // Runs the scan at a moment the test picks, with an ack wait of its choosing.
  static void Redeliver(Manager& m, std::chrono::milliseconds page_ack_wait) {
    m.redelivery_.redeliver(page_ack_wait);
  }
  static int64_t Cursor(Manager& m) { return m.redelivery_.Cursor(); }
  static size_t BackoffStates(Manager& m) { return m.redelivery_.BackoffStates(); }
  // "s" and "d" only fill the parameters; the limit is the one field read from the result.
  static int64_t MaxAckPending(Manager& m) { return m.consumerConfig("s", "d").max_ack_pending; }
  static std::chrono::seconds NakDelay(uint64_t delivered) { return internal::SessionPipeline::NakDelay(delivered); }
};

}  // namespace kiv::natsclient

namespace kiv::natsclient::test {

using namespace std::chrono_literals;

// Polls `pred` every 10 ms until it holds or `timeout` passes.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts, and a zero timeout still tests once. A slow `pred`, such as a server request, can
  // stretch the wait beyond `timeout`.
  return pred();
}

struct ConsumerState {
  std::string filter;
  int64_t ack_wait_ns = 0;
  int64_t max_ack_pending = 0;
  int64_t max_deliver = 0;
  int64_t inactive_ns = 0;
  nats::AckPolicy ack_policy = nats::AckPolicy::kNone;
  nats::DeliverPolicy deliver_policy = nats::DeliverPolicy::kAll;
  uint64_t opt_start_seq = 0;
  int64_t opt_start_time_ns = 0;
  // From here on the fields are live counters rather than settings: the last stream sequence
  // delivered, messages delivered but not yet acknowledged, messages delivered again, and matching
  // messages not delivered so far.
  uint64_t delivered_stream_seq = 0;
  int64_t num_ack_pending = 0;
  int64_t num_redelivered = 0;
  int64_t num_pending = 0;
};

// The test's own connection: what an operator or a back-end does on the server.
class JsAdmin {
 public:
  // A failed connection leaves both pointers null. The other methods use them unchecked, so a test
  // asks ok() first when the server may not be reachable.
  explicit JsAdmin(const std::string& url) {
    nats::Options o;
    o.servers = url;
    o.max_reconnect = -1;
    o.reconnect_wait = std::chrono::milliseconds(200);
    if (auto c = nats::Conn::Connect(std::move(o)); c) {
      nc_ = std::move(*c);
      js_ = std::make_unique<nats::JetStream>(*nc_);
    }
  }
  // js_ was built on a reference to *nc_, so it goes before the connection is closed.
  ~JsAdmin() {
    js_.reset();
    if (nc_) nc_->Close();
  }
  bool ok() const { return js_ != nullptr; }

  bool AddStream(const std::string& name, const std::vector<std::string>& subjects) {
    nats::StreamConfig sc;
    sc.name = name;
    sc.subjects = subjects;
    // File storage keeps the messages on disk, which the server restart test relies on.
    sc.storage = nats::StorageType::kFile;
    return js_->AddStream(sc).has_value();
  }

  // Publishes through JetStream; returns the stream sequence, 0 on failure.
  uint64_t Publish(const std::string& subject, const std::string& data,
                   const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    std::vector<nats::Header> hs;
    for (const auto& [k, v] : headers) hs.push_back({k, v});
    auto pa = js_->Publish(subject, std::move(hs), data);
    // Stream sequences start at 1, so 0 cannot be mistaken for a stored message.
    return pa ? pa->seq : 0;
  }

  // The stream's subjects, or nullopt when it does not exist.
  std::optional<std::vector<std::string>> StreamSubjects(const std::string& stream) {
    auto si = js_->GetStreamInfo(stream);
    if (!si) return std::nullopt;
    return si->config.subjects;
  }

  uint64_t StreamLastSeq(const std::string& stream) {
    auto si = js_->GetStreamInfo(stream);
    // 0 stands for an empty stream, a missing one and a failed request alike.
    return si ? si->state.last_seq : 0;
  }

  std::optional<ConsumerState> Consumer(const std::string& stream, const std::string& durable) {
    auto ci = js_->GetConsumerInfo(stream, durable);
    // A failed lookup looks the same as a missing consumer, so an empty result proves deletion
    // only while the connection works.
    if (!ci) return std::nullopt;
    ConsumerState st;
    const nats::ConsumerConfig& c = ci->config;
    st.filter = c.filter_subject;
    st.ack_wait_ns = c.ack_wait_ns;
    st.max_ack_pending = c.max_ack_pending;
    st.max_deliver = c.max_deliver;
    st.inactive_ns = c.inactive_threshold_ns;
    st.ack_policy = c.ack_policy;
    st.deliver_policy = c.deliver_policy;
    st.opt_start_seq = c.opt_start_seq;
    st.opt_start_time_ns = c.opt_start_time_ns;
    st.delivered_stream_seq = ci->delivered.stream_seq;
    st.num_ack_pending = ci->num_ack_pending;
    st.num_redelivered = ci->num_redelivered;
    st.num_pending = static_cast<int64_t>(ci->num_pending);
    return st;
  }

  bool AddConsumer(const std::string& stream, const std::string& durable, const std::string& filter) {
    nats::ConsumerConfig cc;
    cc.durable_name = durable;
    cc.filter_subject = filter;
    cc.ack_policy = nats::AckPolicy::kExplicit;
    return js_->AddConsumer(stream, cc).has_value();
  }

  bool DeleteConsumer(const std::string& stream, const std::string& durable) {
    return js_->DeleteConsumer(stream, durable).has_value();
  }

  // Every payload of a stream, in order.
  std::vector<std::string> StreamPayloads(const std::string& stream) {
    std::vector<std::string> out;
    uint64_t last = StreamLastSeq(stream);
    // The end is read once, so messages stored during the loop are left out. A sequence that
    // cannot be read, for instance a deleted message, is skipped and leaves no gap in the result.
    for (uint64_t seq = 1; seq <= last; ++seq) {
      if (auto m = js_->GetMsg(stream, seq); m) out.push_back(std::move(m->data));
    }
    return out;
  }

  nats::Conn& Connection() { return *nc_; }
  nats::JetStream& js() { return *js_; }

 private:
  std::shared_ptr<nats::Conn> nc_;
  std::unique_ptr<nats::JetStream> js_;
};

// One record for each message, whichever callback delivered it. Messages of one group share the
// same `at`.
struct Pushed {
  std::string session;
  store::Message msg;
  std::chrono::steady_clock::time_point at;  // when the hand-over happened
};

// One agent side: its own database, configuration, Client and Manager, and what
// they handed over and logged.
class Agent {
 public:
  // `prefix` keeps tests apart on one server: stream prefix+"S" with subjects
  // prefix+".s.>", actions on prefix+".actions" (stream prefix+"A").
  Agent(const std::string& url, const std::string& prefix,
        const std::function<void(config::Config&)>& tweak = nullptr,
        std::shared_ptr<const base::Clock> clock = base::DefaultClock())
      : prefix_(prefix) {
    auto st = store::Store::Open(dir_ / "data.db");
    if (st) store_ = std::move(*st);
    config::Config c = config::Default();
    c.natsUrl = url;
    c.jetstreamStream = prefix + "S";
    c.subjectPrefix = prefix + ".s.";
    c.actionsSubject = prefix + ".actions";
    // Short waits, so that tests depending on redelivery or on a pull running out take seconds.
    c.consumerAckWaitSeconds = 2;
    c.pullMaxWaitSeconds = 1;
    // Runs after the defaults above and before the shared configuration is made, so it can
    // override each of them, the stream names included.
    if (tweak) tweak(c);
    cfg_ = std::make_shared<config::SharedConfig>(c);
    // Log lines and hand-offs can come from the manager's threads while the test thread reads, so
    // each callback takes mu_ before touching the records.
    logger_ = logging::NewTestLogger([this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    });
    // Client and Manager get raw pointers to the store, and Manager also one to the Client; the
    // Agent owns all three and has to keep them alive in that order.
    client_ = Client::New(cfg_, store_.get(), logger_);
    manager_ = Manager::NewManager(client_.get(), store_.get(), cfg_, logger_, std::move(clock));
    manager_->SetOnMessage([this](const std::string& s, const store::Message& m) {
      std::lock_guard lock(mu_);
      pushed_.push_back({s, m, std::chrono::steady_clock::now()});
      // Counted apart from pushed_, so a test can tell single hand-offs from groups: three
      // messages handed over singly give 3 here and no entry in group_sizes_.
      ++one_calls_;
      cv_.notify_all();
    });
    manager_->SetOnMessages([this](const std::string& s, const std::vector<store::Message>& ms) {
      std::lock_guard lock(mu_);
      auto now = std::chrono::steady_clock::now();
      for (const auto& m : ms) pushed_.push_back({s, m, now});
      // One entry for each call: 450 messages in three calls are recorded as 200, 200, 50.
      group_sizes_.push_back(ms.size());
      cv_.notify_all();
    });
    manager_->SetOnInvalid([this](const std::string& s) {
      std::lock_guard lock(mu_);
      // Repeated calls are kept, so a session retired twice shows up twice.
      invalid_.push_back(s);
    });
  }
  // The manager goes first because it points at the client. Both must be gone before the members
  // are destroyed: mu_ and the records are declared after them and would otherwise die first,
  // while a callback could still lock and write them.
  ~Agent() {
    if (manager_) manager_->Close();
    manager_.reset();
    if (client_) client_->Close();
    client_.reset();
  }

  // These names follow the constructor's prefix and do not see a tweak that changed the
  // configuration.
  std::string Stream() const { return prefix_ + "S"; }
  std::string ActionsStream() const { return prefix_ + "A"; }
  std::string Subject(const std::string& session) const { return prefix_ + ".s." + session; }

  // Creates the two streams the agent expects (the agent never does).
  bool AddStreams(JsAdmin& admin) {
    return admin.AddStream(Stream(), {prefix_ + ".s.>"}) && admin.AddStream(ActionsStream(), {prefix_ + ".actions"});
  }

  bool Connect() { return client_->Connect().has_value(); }

  // Returns a copy taken under the lock, so the caller can index it while further hand-offs
  // arrive.
  std::vector<Pushed> PushedFor(const std::string& session) {
    std::lock_guard lock(mu_);
    std::vector<Pushed> out;
    for (const auto& p : pushed_)
      if (p.session == session) out.push_back(p);
    return out;
  }
  size_t PushedCount(const std::string& session) { return PushedFor(session).size(); }
  std::vector<size_t> GroupSizes() {
    std::lock_guard lock(mu_);
    return group_sizes_;
  }
  int OneCalls() {
    std::lock_guard lock(mu_);
    return one_calls_;
  }
  std::vector<std::string> Invalid() {
    std::lock_guard lock(mu_);
    return invalid_;
  }
  // The log and the invalid list are left alone, so LogCount goes on counting from the agent's
  // start.
  void ClearPushed() {
    std::lock_guard lock(mu_);
    pushed_.clear();
    group_sizes_.clear();
    one_calls_ = 0;
  }

  // Log lines holding every one of `parts`.
  int LogCount(const std::vector<std::string>& parts) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& line : log_) {
      bool all = true;
      // Plain substring search: "count=1" also matches "count=12", and "session=s1" also matches
      // "session=s10". An empty list matches each line.
      for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
      n += all;
    }
    return n;
  }
  std::string LogText() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : log_) out += l + "\n";
    return out;
  }

  // Waits until the session's consumer has a pull request waiting, i.e. the
  // session task is bound and long-polling.
  bool WaitBound(JsAdmin& admin, const std::string& session, std::chrono::milliseconds timeout = 10s) {
    // Looks for the log line first, then for the consumer, each with the full timeout, so the
    // default can take 20 s. Since the log is cumulative, a line from an earlier subscription of
    // the same session satisfies the first wait at once.
    return WaitUntil([&] { return LogCount({"已订阅会话", "session=" + session}) > 0; }, timeout) &&
           WaitUntil([&] { return admin.Consumer(Stream(), durableName(session)).has_value(); }, timeout);
  }

  // The path is kept in a member because a reference is returned; it stays valid as long as the
  // agent.
  const std::string& DbPath() { return db_path_ = dir_ / "data.db"; }

  store::Store& store() { return *store_; }
  Client& client() { return *client_; }
  Manager& manager() { return *manager_; }
  config::SharedConfig& cfg() { return *cfg_; }

 private:
  std::string prefix_;
  kiv::testing::TempDir dir_;
  std::string db_path_;
  std::unique_ptr<store::Store> store_;
  std::shared_ptr<config::SharedConfig> cfg_;
  std::shared_ptr<logging::Logger> logger_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<Manager> manager_;

  // Guards the records below, which the callbacks fill and the test thread reads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> log_;
  std::vector<Pushed> pushed_;
  std::vector<size_t> group_sizes_;
  std::vector<std::string> invalid_;
  int one_calls_ = 0;
};

// A second connection to the agent's database, for what only SQL can do in a test
// (a trigger that makes inserts fail).
inline bool ExecSql(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) {
    // SQLite can hand out a handle even when opening fails, and it has to be closed too; closing
    // null does nothing.
    sqlite3_close(db);
    return false;
  }
  // The agent holds its own connection to the same file. Without this wait, a lock held by it
  // would fail the statement immediately.
  sqlite3_busy_timeout(db, 5000);
  bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// One server for all tests of a suite.
class ServerSuite : public ::testing::Test {
 protected:
  // Runs once for each derived suite, so the tests of one suite share a server and see the streams
  // left by earlier tests.
  static void SetUpTestSuite() {
    suite_server = new kiv::testing::NatsServer();
    ASSERT_TRUE(suite_server->Start()) << suite_server->LogText();
  }
  static void TearDownTestSuite() {
    // Deleted here rather than left to program exit, so the next suite starts its own server with
    // the pointer cleared.
    delete suite_server;
    suite_server = nullptr;
  }
  // A prefix no other test of the suite uses.
  static std::string NextPrefix() {
    // One counter for all suites in the program, never reset. The first call gives "t1", from
    // which an Agent makes stream "t1S" with subjects "t1.s.>" and actions on "t1.actions".
    static int n = 0;
    return "t" + std::to_string(++n);
  }

  static inline kiv::testing::NatsServer* suite_server = nullptr;
};

}  // namespace kiv::natsclient::test
