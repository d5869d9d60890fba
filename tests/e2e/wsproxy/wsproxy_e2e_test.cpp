// Pages against the real agent: the agent binary with its own HOME, a real
// nats-server with JetStream, a back-end that publishes through JetStream, and
// WebSocket clients in the role of the pages.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/descriptors.h"
#include "support/js_backend.h"
#include "support/nats_server.h"
#include "support/net.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::WsClient;

// Gives an empty string both for an absent key and for a value of another type, so an EXPECT_EQ on
// it fails with a readable difference instead of throwing on a frame of the wrong shape.
std::string Str(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}
// Absent keys and values that are not a signed 64-bit integer both read as 0, so 0 cannot be told
// from "missing" here.
int64_t Int(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_int64() ? v->get_int64() : 0;
}

// What a site's back-end does: create the streams and publish through JetStream.
class Backend : public testing::JsBackend {
 public:
  using JsBackend::JsBackend;

  // The header is optional: with a null name the message goes out without headers and the value is
  // ignored. The bool is true when the JetStream publish succeeded; the error itself is dropped.
  bool Publish(const std::string& subject, const std::string& data, const char* header = nullptr,
               const char* value = nullptr) {
    std::vector<nats::Header> headers;
    if (header) headers.push_back({header, value});
    return static_cast<bool>(js_->Publish(subject, std::move(headers), data));
  }

  // Reads the stream message by message from sequence 1, where JetStream starts counting, up to
  // the last sequence known at the call. A sequence that cannot be read is skipped, and a stream
  // without info gives an empty list, so a polling caller can simply try again.
  std::vector<std::string> Payloads(const std::string& stream) {
    std::vector<std::string> out;
    auto si = js_->GetStreamInfo(stream);
    if (!si) return out;
    for (uint64_t seq = 1; seq <= si->state.last_seq; ++seq) {
      if (auto m = js_->GetMsg(stream, seq)) out.push_back(std::move(m->data));
    }
    return out;
  }

};

// Read-only look into the agent's data.db while it runs.
class Db {
 public:
  explicit Db(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      // SQLite usually hands out a handle even when the open fails, and it has to be closed. The
      // null left behind makes Ints return no rows.
      sqlite3_close(db_);
      db_ = nullptr;
    } else {
      // The agent writes to the same file. Without a busy timeout a locked database would end the
      // step loop at once, and a query would look as if it had fewer rows.
      sqlite3_busy_timeout(db_, 5000);
    }
  }
  ~Db() { sqlite3_close(db_); }

  // The integers of the first column, one per row.
  std::vector<int64_t> Ints(const std::string& sql, const std::string& param = {}) {
    std::vector<int64_t> out;
    if (!db_) return out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return out;
    // At most one parameter is supported, and it is bound as text. SQL without a placeholder
    // leaves param unused, which is why callers may omit it.
    if (sqlite3_bind_parameter_count(st) > 0) sqlite3_bind_text(st, 1, param.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    return out;
  }
  // A missing row reads as 0, so a counter in the stats table that has not been written yet can
  // serve as a baseline.
  int64_t Int(const std::string& sql, const std::string& param = {}) {
    auto v = Ints(sql, param);
    return v.empty() ? 0 : v.front();
  }

 private:
  sqlite3* db_ = nullptr;
};

// Polls every 20 ms until pred holds. The condition is tested before the clock, so one that
// already holds succeeds without sleeping, and it gets one more try after the last sleep even if
// the deadline passed meanwhile.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// SetUp brings up NATS and the streams, but each test calls StartAgent itself, because the
// configuration differs per test. port_ and db_ are usable only after that call.
class WsE2ETest : public ::testing::Test {
 protected:
  // The streams exist before any agent starts. The first captures every subject that Subject()
  // builds; the second holds the offline reports that SilentPageIsDroppedAfterTheReadTimeout reads
  // back. A fatal failure here makes gtest skip the test body.
  void SetUp() override {
    ASSERT_TRUE(nats_.Start()) << nats_.LogText();
    backend_ = std::make_unique<Backend>(nats_.Url());
    ASSERT_TRUE(backend_->ok());
    ASSERT_TRUE(backend_->AddStream("KIV_SESSIONS", "kiv.session.>"));
    ASSERT_TRUE(backend_->AddStream("KIV_ACTIONS", "kiv.agent.actions"));
  }

  // extra is pasted in just before the closing brace of the JSON, so it must begin with a comma,
  // as in ', "ackWaitSeconds": 1'.
  void StartAgent(const std::string& extra = "") {
    port_ = testing::FreePort();
    const std::string dir = home_ / "cfg/kiv-nats-agent";
    fs::create_directories(dir);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the agent process is created.
    std::ofstream(dir + "/config.json") << "{\"port\": " << port_ << ", \"natsUrl\": \"" << nats_.Url()
                                        << "\", \"logToFile\": false, \"logLevel\": \"debug\"" << extra << "}";
    agent_ = std::make_unique<testing::Process>(
        KIV_AGENT_BIN, std::vector<std::string>{},
        std::map<std::string, std::string>{{"HOME", home_.Path()},
                                           {"XDG_CONFIG_HOME", home_ / "cfg"},
                                           {"XDG_DATA_HOME", home_ / "data"},
                                           {"KIV_WAIT_PID", ""}},
        home_ / "agent-stderr.txt");
    // Both log lines are awaited: the first says the service has started, the second that NATS is
    // connected. Without the second, a page opened right away could be told a different NATS
    // status than the tests expect.
    ASSERT_TRUE(agent_->WaitForStderr("服务已启动")) << agent_->Stderr();
    ASSERT_TRUE(agent_->WaitForStderr("NATS 连接成功")) << agent_->Stderr();
    // Opened last because a read-only open does not create the file: the agent has to have made
    // data.db by now.
    db_ = std::make_unique<Db>(dir + "/data.db");
  }

  // gtest runs this even after a fatal failure in SetUp, when no agent exists yet. The log is
  // printed before the signal, so it ends with what led to the failure and not with the shutdown.
  void TearDown() override {
    if (agent_ && HasFailure()) std::cerr << "agent log:\n" << agent_->Stderr();
    if (agent_) {
      agent_->Signal(SIGTERM);
      agent_->Wait(10s);
    }
  }

  // Opens a page and reads the two handshake frames.
  std::unique_ptr<WsClient> OpenPage(const std::string& session) {
    // Non-fatal checks are used because ASSERT macros need a void function; callers assert on the
    // returned pointer. Both handshake frames are consumed, so the next read yields message
    // traffic. Tests that need a field of the "subscribed" frame connect directly instead.
    auto c = WsClient::Connect(port_, "/ws?sessionId=" + session);
    EXPECT_TRUE(c) << "connect " << session;
    if (!c) return c;
    EXPECT_EQ(Str(c->NextJSON(), "type"), "subscribed");
    EXPECT_EQ(Str(c->NextJSON(), "type"), "natsStatus");
    return c;
  }

  // ids is flattened over all frames in arrival order, while frames keeps the message frames as
  // received, so one batch of 46 adds 46 ids and a single frame.
  struct Received {
    std::vector<int64_t> ids;
    std::vector<json::object> frames;
  };

  // Reads message frames until `n` ids came or `timeout` passed.
  Received Collect(WsClient& c, size_t n, std::chrono::milliseconds timeout = 20s) {
    // A batch is appended whole, so more than n ids can come back; a timeout gives fewer. Nothing
    // is asserted here, so callers compare the size themselves.
    Received r;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (r.ids.size() < n && std::chrono::steady_clock::now() < deadline) {
      // The remaining time is recomputed for each read, which makes the timeout a bound on the
      // whole call and not on each frame.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto f = c.NextJSON(left);
      if (f.empty()) break;
      const std::string type = Str(f, "type");
      if (type == "message") {
        r.ids.push_back(Int(f, "messageId"));
      } else if (type == "messages") {
        for (const auto& item : f.at("messages").as_array()) r.ids.push_back(Int(item.as_object(), "messageId"));
      } else {
        // Frames of other types are consumed and dropped, and they do not count towards n.
        continue;
      }
      r.frames.push_back(std::move(f));
    }
    return r;
  }

  // Sends "ping" and waits for "pong": every earlier frame of this page was handled.
  void Sync(WsClient& c) {
    // Frames read on the way to the pong are discarded, so whatever a test still needs must be
    // collected before calling this.
    ASSERT_TRUE(c.Send(R"({"type":"ping"})"));
    for (;;) {
      auto f = c.NextJSON(10s);
      ASSERT_FALSE(f.empty()) << "no pong";
      if (Str(f, "type") == "pong") return;
    }
  }

  std::string Subject(const std::string& session) { return "kiv.session." + session; }
  // A counter over the agent's whole run, so tests take a reading first and compare with it later.
  int64_t Disconnects() { return db_->Int("SELECT value FROM stats WHERE key = 'ws_disconnects'"); }
  // Sorted by id, which lets a test compare the result directly with the order in which a page
  // received its messages.
  std::vector<int64_t> StoredIds(const std::string& session) {
    return db_->Ints("SELECT id FROM messages WHERE session_id = ? ORDER BY id", session);
  }

  // Members are destroyed in reverse order: the database handle and the agent process go before
  // the directory that holds their files, and the NATS server goes last.
  testing::NatsServer nats_;
  testing::TempDir home_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<testing::Process> agent_;
  std::unique_ptr<Db> db_;
  uint16_t port_ = 0;
};

TEST_F(WsE2ETest, HandshakeFramesComeInOrder) {
  StartAgent(", \"autoAck\": false, \"wsReadTimeoutSeconds\": 12");
  // A message for another session is already in the stream, so the handshake below also shows that
  // it does not become this session's lastMessageId.
  ASSERT_TRUE(backend_->Publish("kiv.session.other", "x"));
  auto c = WsClient::Connect(port_, "/ws?sessionId=hs-1&sinceId=abc");
  ASSERT_TRUE(c);
  auto sub = c->NextJSON();
  EXPECT_EQ(Str(sub, "type"), "subscribed");
  EXPECT_EQ(Str(sub, "sessionId"), "hs-1");
  EXPECT_FALSE(sub.contains("lastMessageId"));
  // Milliseconds: a read timeout of 12 s gives 4000, a third of it. The 2 s timeout in the
  // silent-page test gives 1000 rather than 667, so short timeouts do not follow the plain third.
  EXPECT_EQ(Int(sub, "heartbeatInterval"), 4000);
  EXPECT_EQ(sub.at("autoAck"), json::value(false));
  EXPECT_EQ(Str(sub, "version"), "1.0.18");
  EXPECT_FALSE(Str(sub, "os").empty());
  EXPECT_FALSE(Str(sub, "arch").empty());
  ASSERT_TRUE(sub.contains("updateConfig"));
  EXPECT_EQ(sub.at("updateConfig").as_object().size(), 5u);
  EXPECT_FALSE(sub.contains("lastUpdate"));
  auto status = c->NextJSON();
  // Comparing the serialized text also pins the key order and rules out extra fields.
  EXPECT_EQ(json::serialize(status), R"({"type":"natsStatus","connected":true})");

  ASSERT_TRUE(backend_->Publish(Subject("hs-1"), R"({"n":1})"));
  auto live = c->NextJSON(10s);
  EXPECT_EQ(Str(live, "type"), "message");
  // A payload that is itself JSON arrives as a JSON value; sent as a string, it would serialize
  // with quotes and escapes.
  EXPECT_EQ(json::serialize(live.at("data")), R"({"n":1})");
}

TEST_F(WsE2ETest, PublishedMessagesReachEveryPageOnceBatchedAndAcksMarkDelivered) {
  StartAgent();
  auto a = OpenPage("batch-1");
  auto b = OpenPage("batch-1");
  auto other = OpenPage("batch-2");
  ASSERT_TRUE(a && b && other);

  ASSERT_TRUE(backend_->Publish(Subject("batch-1"), R"({"hello":"<world>"})"));
  for (auto* page : {a.get(), b.get()}) {
    auto f = page->NextJSON(10s);
    EXPECT_EQ(Str(f, "type"), "message");
    EXPECT_EQ(Str(f, "sessionId"), "batch-1");
    EXPECT_EQ(json::serialize(f.at("data")), R"({"hello":"<world>"})");
  }

  // Big enough that 100 messages cannot fit in one frame, which makes the size bound below take
  // effect.
  const std::string payload(1000, 'x');
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(backend_->Publish(Subject("batch-1"), payload));
  std::vector<int64_t> ids_a;
  for (auto* page : {a.get(), b.get()}) {
    auto r = Collect(*page, 100);
    ASSERT_EQ(r.ids.size(), 100u);
    EXPECT_TRUE(std::is_sorted(r.ids.begin(), r.ids.end()));
    EXPECT_EQ(std::set<int64_t>(r.ids.begin(), r.ids.end()).size(), 100u) << "each message once";
    size_t largest = 0;
    for (const auto& f : r.frames) {
      if (Str(f, "type") == "messages") largest = std::max(largest, f.at("messages").as_array().size());
    }
    EXPECT_GT(largest, 1u) << "many small messages share frames";
    // 48 KiB is 49152 bytes: 46 entries of 1064 bytes take 48944, and a 47th would bring the frame
    // to 50008.
    EXPECT_LE(largest, 46u) << "48 KiB per frame at 1064 bytes each";
    // The first page's ids become the reference, so the second page has to show the same ids in
    // the same order.
    if (ids_a.empty()) ids_a = r.ids;
    else EXPECT_EQ(r.ids, ids_a);
  }
  Sync(*other);
  EXPECT_EQ(other->Pending(), 0u) << "the other session got nothing";

  // Page a acknowledges everything in one frame; the store marks them delivered.
  std::string ack = R"({"type":"ack","messageIds":[)";
  for (size_t i = 0; i < ids_a.size(); ++i) ack += (i ? "," : "") + std::to_string(ids_a[i]);
  ack += "]}";
  ASSERT_TRUE(a->Send(ack));
  Sync(*a);
  // The mark follows the frame on a worker of its own.
  EXPECT_TRUE(WaitFor([&] {
    return db_->Int("SELECT COUNT(*) FROM messages WHERE session_id = 'batch-1' AND status = 'delivered'") == 100;
  }));
  // Repeats the condition just awaited because a failure here prints the actual count, where
  // WaitFor reports only false.
  EXPECT_EQ(db_->Int("SELECT COUNT(*) FROM messages WHERE session_id = 'batch-1' AND status = 'delivered'"), 100);
  // The "hello" message was left out of the ack, which is why 100 rows and not 101 are delivered.
  // The session's watermark still stands at the last acknowledged id, past that gap.
  EXPECT_EQ(db_->Int("SELECT delivered_id FROM sessions WHERE session_id = 'batch-1'"), ids_a.back());
}

TEST_F(WsE2ETest, SilentPageIsDroppedAfterTheReadTimeout) {
  StartAgent(", \"wsReadTimeoutSeconds\": 2");
  auto c = WsClient::Connect(port_, "/ws?sessionId=silent-1");
  ASSERT_TRUE(c);
  EXPECT_EQ(Int(c->NextJSON(), "heartbeatInterval"), 1000);
  // The baseline is read while the page is still connected, so the drop shows up as exactly one
  // more.
  const int64_t before = Disconnects();
  // The client answers the agent's pings by itself, but sends no data message.
  EXPECT_TRUE(c->WaitClosed(5s));
  EXPECT_TRUE(WaitFor([&] { return Disconnects() == before + 1; }));
  // It was the session's last page: the session is reported offline.
  EXPECT_TRUE(WaitFor([&] {
    auto p = backend_->Payloads("KIV_ACTIONS");
    return std::find(p.begin(), p.end(), R"({"action":"offline","session":"silent-1"})") != p.end();
  }));
}

TEST_F(WsE2ETest, ReconnectReplaysStoredMessagesThenLiveOnes) {
  StartAgent();
  // A first page subscribes the session and goes away; the consumer keeps storing.
  OpenPage("replay-1").reset();
  // 1200 messages exceed two replay batches of 500, so the replay needs at least three frames.
  for (int i = 0; i < 1200; ++i) ASSERT_TRUE(backend_->Publish(Subject("replay-1"), "r" + std::to_string(i)));
  ASSERT_TRUE(WaitFor([&] { return StoredIds("replay-1").size() == 1200; }, 30s));
  const auto stored = StoredIds("replay-1");

  auto c = OpenPage("replay-1");
  ASSERT_TRUE(c);
  // Published while the replay may still be running. Wherever it falls in time, it must reach the
  // page after the stored messages and only once.
  ASSERT_TRUE(backend_->Publish(Subject("replay-1"), "during replay"));
  auto r = Collect(*c, 1201, 30s);
  ASSERT_EQ(r.ids.size(), 1201u);
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), r.ids.begin())) << "replay in id order, nothing lost";
  EXPECT_GT(r.ids.back(), stored.back());
  EXPECT_EQ(std::set<int64_t>(r.ids.begin(), r.ids.end()).size(), 1201u) << "nothing twice";
  // After two full batches 200 stored messages remain. How they are split, and whether the live
  // one shares their frame, is left open.
  ASSERT_GE(r.frames.size(), 3u);
  EXPECT_EQ(r.frames[0].at("messages").as_array().size(), 500u);
  EXPECT_EQ(r.frames[1].at("messages").as_array().size(), 500u);
  Sync(*c);
  EXPECT_EQ(c->Pending(), 0u);

  // Acknowledged up to the end, a new page gets no replay.
  ASSERT_TRUE(c->Send(R"({"type":"ack","messageId":)" + std::to_string(r.ids.back()) + "}"));
  Sync(*c);
  auto again = WsClient::Connect(port_, "/ws?sessionId=replay-1");
  ASSERT_TRUE(again);
  // Read directly rather than through OpenPage, because the acknowledged position is a field of
  // the first frame.
  EXPECT_EQ(Int(again->NextJSON(), "lastMessageId"), r.ids.back());
  EXPECT_EQ(Str(again->NextJSON(), "type"), "natsStatus");
  Sync(*again);
}

TEST_F(WsE2ETest, UnacknowledgedMessagesArePushedAgain) {
  // A one-second ack wait makes the second push come quickly, and the three seconds of silence
  // checked at the end then span several such waits.
  StartAgent(", \"ackWaitSeconds\": 1");
  auto c = OpenPage("repush-1");
  ASSERT_TRUE(c);
  ASSERT_TRUE(backend_->Publish(Subject("repush-1"), "first"));
  ASSERT_TRUE(backend_->Publish(Subject("repush-1"), "second"));
  auto r = Collect(*c, 2);
  ASSERT_EQ(r.ids.size(), 2u);
  // Only the later one is acknowledged: the earlier one stays below the watermark,
  // unacknowledged, and comes back.
  ASSERT_TRUE(c->Send(R"({"type":"ack","messageIds":[)" + std::to_string(r.ids[1]) + "]}"));
  auto again = Collect(*c, 1, 10s);
  // Compares the whole list: the acknowledged second message must not come along with the first.
  ASSERT_EQ(again.ids, std::vector<int64_t>{r.ids[0]});
  ASSERT_TRUE(c->Send(R"({"type":"ack","duplicateMessageIds":[)" + std::to_string(r.ids[0]) + "]}"));
  Sync(*c);
  EXPECT_TRUE(WaitFor([&] {
    return db_->Int("SELECT COUNT(*) FROM messages WHERE session_id = 'repush-1' AND status = 'delivered'") == 2;
  }));
  EXPECT_EQ(db_->Int("SELECT COUNT(*) FROM messages WHERE session_id = 'repush-1' AND status = 'delivered'"), 2);
  // An id reported under duplicateMessageIds counts as delivered, hence the 2 above, and also
  // raises this counter.
  EXPECT_EQ(db_->Int("SELECT value FROM stats WHERE key = 'duplicate_messages'"), 1);
  // Nothing comes back once everything is acknowledged.
  EXPECT_TRUE(Collect(*c, 1, 3s).ids.empty());
}

TEST_F(WsE2ETest, UnsubscribeAndInvalidCloseNormally) {
  StartAgent();
  auto a = OpenPage("unsub-1");
  auto b = OpenPage("unsub-1");
  ASSERT_TRUE(a && b);
  const int64_t before = Disconnects();
  ASSERT_TRUE(a->Send(R"({"type":"unsubscribe"})"));
  EXPECT_TRUE(a->WaitClosed());
  // The pong proves that the session's other page is still served: unsubscribing ends just the
  // page that asked for it.
  Sync(*b);
  EXPECT_FALSE(b->Closed());

  auto c = OpenPage("inv-1");
  auto d = OpenPage("inv-1");
  ASSERT_TRUE(c && d);
  // The event is carried by the header alone; the payload is empty. Both pages of the session must
  // be told and then closed.
  ASSERT_TRUE(backend_->Publish(Subject("inv-1"), "", "X-KIV-Event", "invalid"));
  for (auto* page : {c.get(), d.get()}) {
    EXPECT_EQ(page->Next(10s), std::optional<std::string>(R"({"type":"invalid","sessionId":"inv-1"})"));
    EXPECT_TRUE(page->WaitClosed(3s));
  }
  // A counter that stays put gives nothing to wait for, so a wrong count gets 300 ms to reach the
  // database.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Disconnects(), before) << "normal closes are not counted";
}

TEST_F(WsE2ETest, ForeignHostsAndRefusedSessionIdsGetNoWebSocket) {
  StartAgent();
  // A complete upgrade request, so a refusal below comes from the host or the session id and not
  // from a malformed handshake.
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string port = std::to_string(port_);
  struct Case {
    std::string target;
    std::string host;
    std::string status;
    std::string body;
  };
  // The 403 rows fail on Host: a foreign name with the right port, or the right address with a
  // wrong port. The 400 rows have a good Host and fail on the id. Session ids become part of a
  // NATS subject, where "*" is a wildcard, a space splits the protocol line and ".." makes an
  // empty token; %20 tests the decoded form.
  const Case cases[] = {
      {"/ws?sessionId=s1", "rebind.example:" + port, "403", "禁止访问"},
      {"/api/status", "rebind.example:" + port, "403", "禁止访问"},
      {"/", "rebind.example:" + port, "403", "禁止访问"},
      {"/ws?sessionId=s1", "127.0.0.1:1", "403", "禁止访问"},
      {"/ws", "127.0.0.1:" + port, "400", "缺少 sessionId 参数"},
      {"/ws?sessionId=a.*", "127.0.0.1:" + port, "400", "会话 ID 不合法"},
      {"/ws?sessionId=a%20b", "localhost:" + port, "400", "会话 ID 不合法"},
      {"/ws?sessionId=a..b", "127.0.0.1:" + port, "400", "会话 ID 不合法"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target + " Host " + tc.host);
    std::string answer = testing::HttpRequest(port_, "GET", tc.target, tc.host, upgrade);
    // "HTTP/1.1 " is 9 characters and the status 3, so the first 12 hold both.
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + tc.status) << answer;
    EXPECT_NE(answer.find(tc.body), std::string::npos) << answer;
  }
  WsClient::Options by_name;
  by_name.host = "localhost:" + port;
  // An Origin from another site does not prevent the upgrade when Host names localhost with the
  // agent's port.
  by_name.headers["Origin"] = "https://any.example";
  auto ok = WsClient::Connect(port_, "/ws?sessionId=fine-1", by_name);
  ASSERT_TRUE(ok);
  EXPECT_EQ(Str(ok->NextJSON(), "type"), "subscribed");
}

// More pages than the agent has descriptors for (its limit lowered to 256 after it
// started): a fresh agent aborted ("eventfd_select_interrupter: Too many open
// files"), or stopped accepting for good. It must keep serving the pages it holds
// and take new ones once the crowd has gone.
TEST_F(WsE2ETest, ACrowdOfPagesBeyondTheDescriptorLimitLeavesTheAgentServing) {
  if (kiv::testing::kSanitizerNeedsDescriptors) GTEST_SKIP() << "the address sanitizer needs descriptors of its own";
  StartAgent();
  // Soft and hard limit are lowered together, so the process cannot raise its soft limit again
  // without privileges.
  const rlimit low{256, 256};
  ASSERT_EQ(prlimit(agent_->Pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<std::unique_ptr<testing::RawClient>> crowd;
  for (int i = 0; i < 300; ++i) {
    auto c = std::make_unique<testing::RawClient>();
    if (!c->Connect(port_)) continue;
    c->Send("GET /ws?sessionId=crowd" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    // Keeping the client keeps its socket open; letting it go out of scope would free a descriptor
    // in the agent and ease the pressure.
    crowd.push_back(std::move(c));
  }
  // Those beyond the descriptors wait in the listen queue (the limit was lowered
  // after the agent sized its connection cap).
  std::this_thread::sleep_for(3s);
  int upgraded = 0;
  for (auto& c : crowd) {
    // A client still in the listen queue has a TCP connection but no answer, so its read yields
    // nothing and it is not counted.
    if (c->ReadUntil("\r\n\r\n", 100ms).starts_with("HTTP/1.1 101")) ++upgraded;
  }
  EXPECT_FALSE(agent_->Exited()) << agent_->Stderr().substr(0, 4000);
  EXPECT_GT(upgraded, 100);
  // Fewer than the limit of 256, since the agent also needs descriptors for its own files and its
  // NATS connection.
  EXPECT_LT(upgraded, 256);
  crowd.clear();

  std::unique_ptr<WsClient> after;
  // The agent may need a moment to notice the closed sockets: up to 50 attempts with 200 ms
  // between them, about 10 s of pauses.
  for (int i = 0; i < 50 && !after; ++i) {
    after = WsClient::Connect(port_, "/ws?sessionId=after-crowd");
    if (!after) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(after);
  EXPECT_EQ(Str(after->NextJSON(), "type"), "subscribed");
  EXPECT_EQ(agent_->Stderr().find("服务异常退出"), std::string::npos);
}

}  // namespace
}  // namespace kiv
