// The client against a real nats-server, and against a small fake server for the
// failures a real one does not show on demand (a frame cut off, pings unanswered).
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nats/conn.h"
#include "support/nats_server.h"
#include "support/wait.h"
#include "support/temp_dir.h"

namespace kiv::nats {
namespace {

using namespace std::chrono_literals;
using testing::NatsServer;

using testing::WaitFor;

// A server without JetStream, started or failing the test.
std::unique_ptr<NatsServer> StartServer(std::vector<std::string> args = {}) {
  // EXPECT is used because a function returning a value cannot use ASSERT. The pointer is non-null
  // even when the start failed; the failure is then recorded in the running test.
  auto s = std::make_unique<NatsServer>(std::move(args));
  s->SetJetStream(false);
  EXPECT_TRUE(s->Start()) << s->LogText();
  return s;
}

// Writes a nats-server configuration file and returns its path.
std::string WriteConfig(const testing::TempDir& dir, const std::string& name, const std::string& text) {
  // The temporary stream is closed at the end of its statement, so the text is on disk when the
  // path is returned. The directory has to live as long as a server that uses the file.
  std::string path = dir / name;
  std::ofstream(path) << text;
  return path;
}

// Options that make tests fast and predictable: servers are tried in the order given, so a test
// can say which one is chosen first, and short reconnect waits keep restarts quick. Tests then
// override single fields, as ServersAreTriedInRandomOrder does with no_randomize.
Options Quick(const std::string& servers) {
  Options o;
  o.servers = servers;
  o.no_randomize = true;
  o.connect_timeout = 1s;
  o.reconnect_wait = 50ms;
  o.reconnect_jitter = 10ms;
  o.max_reconnect = -1;
  return o;
}

// Messages a subscription received, for waiting on from the test thread.
struct Inbox {
  // Runs on the connection's thread while the test thread reads through Size and At, hence the
  // lock in all three.
  void Add(Msg m) {
    std::lock_guard lock(mu);
    msgs.push_back(std::move(m));
  }
  size_t Size() {
    std::lock_guard lock(mu);
    return msgs.size();
  }
  // Returns a copy, since a reference into the vector could dangle as soon as the next message
  // makes it grow. An index that has not arrived yet throws, so tests wait on Size first.
  Msg At(size_t i) {
    std::lock_guard lock(mu);
    return msgs.at(i);
  }
  MsgHandler Handler() {
    // Captures this, so messages land in the very Inbox that Handler was called on; the mutex
    // keeps an Inbox from being copied or moved away from it.
    return [this](Msg m) { Add(std::move(m)); };
  }
  // Guards msgs.
  std::mutex mu;
  std::vector<Msg> msgs;
};

// False for a success as well as for a different error, so a check with it proves both that the
// call failed and why.
template <typename T>
bool FailsWith(const base::Result<T>& r, const base::Error& e) {
  return !r && r.error().Is(e);
}

// Turns the callback form into a blocking call. It relies on the callback running exactly once:
// without a call get() would block for good, and a second call would hit a promise that is already
// set or gone. It must not be used inside a message handler, which would block the thread that has
// to deliver the reply.
base::Result<Msg> RequestSync(Conn& c, std::string subject, std::string data, std::chrono::milliseconds timeout) {
  std::promise<base::Result<Msg>> p;
  auto f = p.get_future();
  c.Request(std::move(subject), {}, std::move(data), timeout, [&p](base::Result<Msg> r) { p.set_value(std::move(r)); });
  return f.get();
}

TEST(Conn, PublishSubscribeHeadersAndRequests) {
  auto server = StartServer();
  auto conn = Conn::Connect(Quick(server->Url()));
  ASSERT_TRUE(conn) << conn.error().Text();
  auto& c = **conn;
  EXPECT_EQ(c.Status(), State::kConnected);
  // 1 MiB is the default max_payload of nats-server, which the client learns from the server's
  // INFO.
  EXPECT_EQ(c.MaxPayload(), 1024u * 1024u);

  Inbox inbox;
  auto sid = c.Subscribe("t.>", inbox.Handler());
  ASSERT_TRUE(sid);
  ASSERT_TRUE(c.Publish("t.plain", "", {}, "hello"));
  ASSERT_TRUE(c.Publish("t.hdr", "r.1", {{"Nats-Msg-Id", "abc"}, {"X-Two", "b c"}}, std::string(3000, 'x')));
  ASSERT_TRUE(c.Flush(2s));
  ASSERT_TRUE(WaitFor([&] { return inbox.Size() == 2; }));
  EXPECT_EQ(inbox.At(0).subject, "t.plain");
  EXPECT_EQ(inbox.At(0).data, "hello");
  EXPECT_TRUE(inbox.At(0).headers.empty());
  EXPECT_EQ(inbox.At(1).reply, "r.1");
  // The header was sent as "Nats-Msg-Id", so this lookup also shows that names are matched without
  // regard to case.
  EXPECT_EQ(inbox.At(1).HeaderValue("nats-msg-id"), "abc");
  EXPECT_EQ(inbox.At(1).HeaderValue("X-Two"), "b c");
  EXPECT_EQ(inbox.At(1).data.size(), 3000u);

  // No handler call after Unsubscribe returns.
  c.Unsubscribe(*sid);
  ASSERT_TRUE(c.Publish("t.after", "", {}, "x"));
  ASSERT_TRUE(c.Flush(2s));
  // A message that must not come cannot be waited for. "t.after" still matches "t.>", so a handler
  // left in place would have raised the count within this pause.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(inbox.Size(), 2u);

  // A responder that echoes with a prefix, one that never answers, and nobody.
  ASSERT_TRUE(c.Subscribe("svc.echo", [&c](Msg m) { (void)c.Publish(m.reply, "", {}, "re:" + m.data); }));
  // A subscriber that stays silent keeps the server from reporting "no responders", so the request
  // to it can end only by its own timeout.
  ASSERT_TRUE(c.Subscribe("svc.mute", [](Msg) {}));
  ASSERT_TRUE(c.Flush(2s));
  // Different payloads per round show that each reply reaches the request it belongs to: "q1" must
  // come back as "re:q1".
  for (int i = 0; i < 3; ++i) {
    auto r = RequestSync(c, "svc.echo", "q" + std::to_string(i), 2s);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->data, "re:q" + std::to_string(i));
  }
  auto mute = RequestSync(c, "svc.mute", "q", 200ms);
  ASSERT_FALSE(mute);
  EXPECT_TRUE(mute.error().Is(ErrTimeout()));
  // With no subscriber the server says so itself, so the error is not a timeout although two
  // seconds were allowed.
  auto nobody = RequestSync(c, "svc.nobody", "q", 2s);
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(nobody.error().Is(ErrNoResponders()));

  // Input that would change the protocol's framing is refused.
  EXPECT_FALSE(c.Publish("a b", "", {}, "x"));
  // A line break would end the PUB line and let the rest of the subject be read as a command of
  // its own.
  EXPECT_FALSE(c.Publish("a\r\nPUB x 1", "", {}, "x"));
  EXPECT_FALSE(c.Publish("a", "r\r\n", {}, "x"));
  // Headers are lines too: a break in a value would add a second header, and in the next case a
  // colon in a name would shift the border between name and value.
  EXPECT_FALSE(c.Publish("a", "", {{"K", "v\r\nEvil: 1"}}, "x"));
  EXPECT_FALSE(c.Publish("a", "", {{"K:", "v"}}, "x"));
  // In "SUB a b 1" the server would take "b" for a queue group, so a space must not get into the
  // subject.
  EXPECT_FALSE(c.Subscribe("a b", [](Msg) {}));
  EXPECT_TRUE(c.NewInbox().starts_with("_INBOX."));
  EXPECT_NE(c.NewInbox(), c.NewInbox());
}

// Publishes made while a write is in flight go out together.
TEST(Conn, SmallPublishesShareSocketWrites) {
  auto server = StartServer();
  auto conn = Conn::Connect(Quick(server->Url()));
  ASSERT_TRUE(conn);
  auto& c = **conn;
  Inbox inbox;
  ASSERT_TRUE(c.Subscribe("many", inbox.Handler()));
  ASSERT_TRUE(c.Flush(2s));
  // Taken after the handshake, the subscription and the flush, so the difference covers little
  // more than the publishes.
  const uint64_t writes_before = c.GetStats().socket_writes;
  constexpr int kCount = 20000;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(c.Publish("many", "", {}, std::to_string(i)));
  ASSERT_TRUE(c.Flush(5s));
  ASSERT_TRUE(WaitFor([&] { return inbox.Size() == kCount; }));
  EXPECT_EQ(inbox.At(kCount - 1).data, std::to_string(kCount - 1));
  const uint64_t writes = c.GetStats().socket_writes - writes_before;
  // 20000 publishes must take fewer than 5000 writes, an average of more than four per write. The
  // bound is loose because the grouping depends on timing.
  EXPECT_LT(writes, kCount / 4u) << writes;
  // Only this test's own messages are delivered to the connection, so the counter must match
  // exactly; protocol replies such as PONG do not count as messages.
  EXPECT_EQ(c.GetStats().in_msgs, static_cast<uint64_t>(kCount));
}

TEST(Conn, CredentialsTable) {
  // server_args decide what the server demands. The credentials go either into the option fields
  // or, through url_userinfo, into the URL, and ok says whether the connection must succeed.
  struct Case {
    const char* name;
    std::vector<std::string> server_args;
    std::string user, password, token, url_userinfo;
    bool ok;
  };
  const Case cases[] = {
      {"user and password", {"--user", "alice", "--pass", "s3cret"}, "alice", "s3cret", "", "", true},
      {"wrong password", {"--user", "alice", "--pass", "s3cret"}, "alice", "nope", "", "", false},
      {"no credentials", {"--user", "alice", "--pass", "s3cret"}, "", "", "", "", false},
      {"user info in the URL", {"--user", "alice", "--pass", "s3cret"}, "", "", "", "alice:s3cret@", true},
      {"token", {"--auth", "t0k"}, "", "", "t0k", "", true},
      {"wrong token", {"--auth", "t0k"}, "", "", "bad", "", false},
      {"token in the URL", {"--auth", "t0k"}, "", "", "", "t0k@", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer(c.server_args);
    Options o = Quick("nats://" + c.url_userinfo + "127.0.0.1:" + std::to_string(server->port()));
    o.user = c.user;
    o.password = c.password;
    o.token = c.token;
    auto conn = Conn::Connect(o);
    EXPECT_EQ(conn.has_value(), c.ok) << (conn ? "" : conn.error().Text());
    // Only a failure that was expected and did happen has an error text to inspect; a mismatch has
    // already been reported by the line above.
    if (!c.ok && !conn) {
      // The text must carry both the server's own reason and the client's prefix for a failed
      // connection.
      EXPECT_NE(conn.error().Text().find("Authorization Violation"), std::string::npos) << conn.error().Text();
      EXPECT_NE(conn.error().Text().find("连接 NATS 失败："), std::string::npos);
    }
  }
}

TEST(Conn, MaxPayloadFromInfoIsEnforcedLocally) {
  testing::TempDir dir;
  auto server = StartServer({"-c", WriteConfig(dir, "s.conf", "max_payload: 1024\n")});
  auto conn = Conn::Connect(Quick(server->Url()));
  ASSERT_TRUE(conn) << conn.error().Text();
  auto& c = **conn;
  EXPECT_EQ(c.MaxPayload(), 1024u);
  Inbox inbox;
  ASSERT_TRUE(c.Subscribe("big", inbox.Handler()));
  // One byte over the limit. It has to be refused before it is sent, because a server answers an
  // oversized publish by closing the connection; the status check at the end shows that this did
  // not happen.
  auto over = c.Publish("big", "", {}, std::string(1025, 'x'));
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrMaxPayload()));
  // Headers count against the limit too.
  EXPECT_FALSE(c.Publish("big", "", {{"K", "v"}}, std::string(1020, 'x')));
  // Exactly at the limit still passes. The 1020 bytes before it did not, because the header block,
  // which starts with "NATS/1.0" and ends with an empty line, needs more than the 4 bytes that
  // were left.
  ASSERT_TRUE(c.Publish("big", "", {}, std::string(1024, 'x')));
  ASSERT_TRUE(c.Flush(2s));
  // Just one message arrives, so neither refused publish reached the server.
  ASSERT_TRUE(WaitFor([&] { return inbox.Size() == 1; }));
  EXPECT_EQ(inbox.At(0).data.size(), 1024u);
  EXPECT_EQ(c.Status(), State::kConnected);
}

TEST(Conn, ConnectsToTheSecondUrlWhenTheFirstIsClosed) {
  auto server = StartServer();
  // A free port has no listener, so connecting to it is refused at once instead of running into
  // connect_timeout.
  const std::string closed = "nats://127.0.0.1:" + std::to_string(testing::FreePort());
  auto conn = Conn::Connect(Quick(closed + "," + server->Url()));
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ((*conn)->ConnectedServer(), "127.0.0.1:" + std::to_string(server->port()));
}

TEST(Conn, FailsWhenNoServerAnswers) {
  const std::string closed = "nats://127.0.0.1:" + std::to_string(testing::FreePort());
  auto conn = Conn::Connect(Quick(closed));
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().Text().find("连接 NATS 失败："), std::string::npos);
  EXPECT_FALSE(Conn::Connect(Quick("http://x")));
}

TEST(Conn, ReconnectsToTheSecondServerAndResendsSubscriptions) {
  auto a = StartServer();
  auto b = StartServer();
  // Atomic because the callbacks change them while the test thread polls.
  std::atomic<int> disconnected{0}, reconnected{0};
  Options o = Quick(a->Url() + "," + b->Url());
  o.disconnected = [&] { ++disconnected; };
  o.reconnected = [&] { ++reconnected; };
  auto conn = Conn::Connect(o);
  ASSERT_TRUE(conn) << conn.error().Text();
  auto& c = **conn;
  // A precondition for the rest: stopping the first server proves something only if the client is
  // connected to it.
  ASSERT_EQ(c.ConnectedServer(), "127.0.0.1:" + std::to_string(a->port()));
  Inbox inbox;
  ASSERT_TRUE(c.Subscribe("r", inbox.Handler()));
  // Waits for the subscription to be handled before the server is stopped, so its return on the
  // second server is due to the reconnect.
  ASSERT_TRUE(c.Flush(2s));

  a->Stop();
  ASSERT_TRUE(WaitFor([&] { return reconnected == 1; }));
  EXPECT_EQ(disconnected, 1);
  EXPECT_EQ(c.ConnectedServer(), "127.0.0.1:" + std::to_string(b->port()));
  EXPECT_EQ(c.GetStats().reconnects, 1u);

  // A second client on b reaches the subscription made before the move.
  auto other = Conn::Connect(Quick(b->Url()));
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->Publish("r", "", {}, "after"));
  ASSERT_TRUE((*other)->Flush(2s));
  ASSERT_TRUE(WaitFor([&] { return inbox.Size() == 1; }));
  EXPECT_EQ(inbox.At(0).data, "after");
}

TEST(Conn, ReconnectBufferKeepsPublishesUpToItsBound) {
  auto server = StartServer();
  Options o = Quick(server->Url());
  o.reconnect_buffer = 4096;
  std::atomic<int> reconnected{0};
  o.reconnected = [&] { ++reconnected; };
  auto conn = Conn::Connect(o);
  ASSERT_TRUE(conn);
  auto& c = **conn;
  Inbox inbox;
  ASSERT_TRUE(c.Subscribe("buf", inbox.Handler()));
  ASSERT_TRUE(c.Flush(2s));

  server->Stop();
  // Publishing before this state is reached could still go to the old socket, and the count of
  // buffered frames would be off.
  ASSERT_TRUE(WaitFor([&] { return c.Status() == State::kReconnecting; }));
  // Flush needs a server to answer, so it fails at once while reconnecting, unlike Publish, which
  // is buffered.
  EXPECT_TRUE(FailsWith(c.Flush(1s), ErrNotConnected()));
  // Also picks the fill letter of each payload: 'a' for the first, 'b' for the second, so that
  // order and content can be checked after the reconnect.
  int kept = 0;
  base::Result<void> r;
  while ((r = c.Publish("buf", "", {}, std::string(1000, 'a' + kept % 26)))) ++kept;
  EXPECT_TRUE(FailsWith(r, ErrReconnectBufferFull()));
  // Each frame is "PUB buf 1000" with its line end (14 bytes), the payload and a closing line end
  // (2), 1016 in all. Four take 4064 bytes; a fifth would need 5080.
  EXPECT_EQ(kept, 4);  // four frames of 1000 bytes and their control lines fit in 4096

  // The client still has the URL from before the stop, so it can reconnect only if the server
  // comes back on the same port.
  ASSERT_TRUE(server->Start());
  ASSERT_TRUE(WaitFor([&] { return reconnected == 1; }));
  // The subscription goes out before the buffer, so the client hears its own messages.
  ASSERT_TRUE(WaitFor([&] { return inbox.Size() == 4; }));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(inbox.At(i).data, std::string(1000, 'a' + i));
}

TEST(Conn, SlowConsumerIsCutOffByTheServerAndReconnects) {
  testing::TempDir dir;
  // max_pending of 262144 bytes holds 16 of the 16 KiB messages sent below, and the short write
  // deadline makes the server give up soon on a client that does not read. max_payload is lowered
  // along with it, since it may not exceed max_pending.
  auto server = StartServer(
      {"-c", WriteConfig(dir, "s.conf", "max_payload: 65536\nmax_pending: 262144\nwrite_deadline: \"200ms\"\n")});
  std::atomic<int> disconnected{0}, reconnected{0};
  Options o = Quick(server->Url());
  o.disconnected = [&] { ++disconnected; };
  o.reconnected = [&] { ++reconnected; };
  auto conn = Conn::Connect(o);
  ASSERT_TRUE(conn);
  auto& c = **conn;

  // The first message stalls the io thread until the server has given up on it.
  // Released on every way out of the test, so Close never waits on a stalled handler.
  struct Gate {
    std::promise<void> p;
    std::shared_future<void> f = p.get_future().share();
    bool open = false;
    // May be called twice, by the test and again by the destructor; setting a promise a second
    // time would throw, hence the flag.
    void Open() {
      if (!open) p.set_value();
      open = true;
    }
    ~Gate() { Open(); }
  } gate;
  // The handler gets its own copy of the shared future, so its wait does not depend on the
  // lifetime of the Gate object.
  auto released = gate.f;
  std::atomic<int> got{0};
  ASSERT_TRUE(c.Subscribe("flood", [&, released](Msg) {
    // Only the first message blocks; those handled after the gate opens pass straight through.
    if (got++ == 0) released.wait();
  }));
  ASSERT_TRUE(c.Flush(2s));

  auto pub = Conn::Connect(Quick(server->Url()));
  ASSERT_TRUE(pub);
  const std::string chunk(16 * 1024, 'f');
  // At most 2000 messages of 16 KiB, about 31 MiB. That has to fill the kernel's socket buffers as
  // well as the server's pending limit, so the loop normally ends early by one of its two exits.
  for (int i = 0; i < 2000 && !disconnected; ++i) {
    ASSERT_TRUE((*pub)->Publish("flood", "", {}, chunk));
    // Flushing now and then makes the publisher wait for the server instead of piling everything
    // up in its own memory. The result does not matter here.
    if (i % 100 == 99) (void)(*pub)->Flush(2s);
    // The log is searched on every 50th message only, as it is read as a whole each time.
    if (i % 50 == 49 && server->LogText().find("Slow Consumer") != std::string::npos) break;
  }
  EXPECT_TRUE(WaitFor([&] { return server->LogText().find("Slow Consumer Detected") != std::string::npos; }))
      << server->LogText();
  // The io thread can notice the closed socket only after the handler returns, so the reconnect
  // cannot come before this.
  gate.Open();
  EXPECT_TRUE(WaitFor([&] { return reconnected == 1; }));
  EXPECT_EQ(disconnected, 1);
  EXPECT_EQ(c.Status(), State::kConnected);
}

TEST(Conn, CloseEndsRequestsAndIsIdempotent) {
  auto server = StartServer();
  std::atomic<int> closed{0};
  Options o = Quick(server->Url());
  o.closed = [&] { ++closed; };
  auto conn = Conn::Connect(o);
  ASSERT_TRUE(conn);
  auto& c = **conn;
  ASSERT_TRUE(c.Subscribe("svc.mute", [](Msg) {}));
  std::promise<base::Result<Msg>> waiting;
  // The 10 s timeout is far longer than the test needs, so an end of this request can be put down
  // to Close.
  c.Request("svc.mute", {}, "q", 10s, [&](base::Result<Msg> r) { waiting.set_value(std::move(r)); });
  Inbox inbox;
  ASSERT_TRUE(c.Subscribe("last", inbox.Handler()));
  ASSERT_TRUE(c.Flush(2s));
  // Queued right before Close and still delivered: Close writes what is pending.
  auto watcher = Conn::Connect(Quick(server->Url()));
  ASSERT_TRUE(watcher);
  Inbox seen;
  ASSERT_TRUE((*watcher)->Subscribe("last", seen.Handler()));
  ASSERT_TRUE((*watcher)->Flush(2s));
  // Deliberately without a Flush afterwards: the message may still be in the client's buffer when
  // Close is called.
  ASSERT_TRUE(c.Publish("last", "", {}, "bye"));

  c.Close();
  auto r = waiting.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrConnectionClosed()));
  // Checked without waiting: the closed callback must have run by the time Close returns.
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(c.Status(), State::kClosed);
  EXPECT_TRUE(FailsWith(c.Publish("x", "", {}, "y"), ErrConnectionClosed()));
  // A closed connection still has to call the request's callback; otherwise RequestSync would hang
  // here.
  EXPECT_TRUE(FailsWith(RequestSync(c, "x", "y", 1s), ErrConnectionClosed()));
  EXPECT_TRUE(FailsWith(c.Flush(1s), ErrConnectionClosed()));
  // The second call must neither fail nor run the closed callback again.
  c.Close();
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(WaitFor([&] { return seen.Size() == 1; }));
}

// Requests from several threads across a server restart and a Close: each one ends
// exactly once, with its own reply or one of the documented errors.
TEST(Conn, EveryRequestEndsOnceAcrossRestartAndClose) {
  auto server = StartServer();
  auto responder = Conn::Connect(Quick(server->Url()));
  ASSERT_TRUE(responder);
  // Captures a raw pointer: a shared pointer held by the connection's own handler would keep the
  // connection alive for good.
  ASSERT_TRUE((*responder)->Subscribe("echo", [r = responder->get()](Msg m) { (void)r->Publish(m.reply, "", {}, m.data); }));
  ASSERT_TRUE((*responder)->Flush(2s));
  auto conn = Conn::Connect(Quick(server->Url()));
  ASSERT_TRUE(conn);
  auto& c = **conn;

  constexpr int kThreads = 4, kEach = 150;
  // One counter per request, indexed by t * kEach + i, so request 7 of thread 2 uses slot 307. All
  // 600 are created up front because atomics cannot be moved when a vector grows.
  std::vector<std::atomic<int>> ends(kThreads * kEach);
  std::atomic<int> replies{0}, bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int id = t * kEach + i;
        c.Request("echo", {}, std::to_string(id), 300ms, [&, id](base::Result<Msg> r) {
          ends[id]++;
          if (r) {
            // The payload is the request's own id, so a reply handed to the wrong request counts
            // as bad. A failure is fine with any of the four listed errors.
            if (r->data == std::to_string(id)) replies++;
            else bad++;
          } else if (!r.error().Is(ErrTimeout()) && !r.error().Is(ErrNoResponders()) &&
                     !r.error().Is(ErrConnectionClosed()) && !r.error().Is(ErrReconnectBufferFull())) {
            bad++;
          }
        });
        // Thread 0 restarts the server at its 51st request, in line with its own work, while the
        // other three keep sending. Requests are thus caught before, during and after the outage.
        if (i == kEach / 3 && t == 0) server->Restart();
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Waits for the reconnect so that Close meets a connection that has recovered.
  EXPECT_TRUE(WaitFor([&] { return c.GetStats().reconnects == 1; }));
  // Must come before the counters are read: it ends the requests still open, whose callbacks refer
  // to this function's locals.
  c.Close();
  (*responder)->Close();
  // 0 would mean a lost callback, 2 a request ended twice, for example by a reply and by its
  // timeout.
  for (int id = 0; id < kThreads * kEach; ++id) ASSERT_EQ(ends[id].load(), 1) << id;
  EXPECT_EQ(bad, 0);
  EXPECT_GT(replies, 0);
}

TEST(Conn, CloseFromAHandler) {
  auto server = StartServer();
  std::atomic<int> closed{0};
  Options o = Quick(server->Url());
  o.closed = [&] { ++closed; };
  auto conn = Conn::Connect(o);
  ASSERT_TRUE(conn);
  // A second owner, so the connection stays valid while its own handler closes it. The handler
  // below takes a raw pointer to avoid owning itself.
  auto c = *conn;
  // Handlers run on the io thread, and a thread cannot join itself, so Close has to leave that
  // part to a later call from outside.
  ASSERT_TRUE(c->Subscribe("stop", [raw = c.get()](Msg) { raw->Close(); }));
  ASSERT_TRUE(c->Publish("stop", "", {}, ""));
  ASSERT_TRUE(WaitFor([&] { return closed == 1; }));
  EXPECT_EQ(c->Status(), State::kClosed);
  c->Close();  // joins the io thread
}

// A server on a loopback port run by a script per accepted connection.
class FakeServer {
 public:
  using Script = std::function<void(int fd, int nth)>;
  // The address has port 0, so the kernel picks a free one and getsockname reads it back. The
  // socket is listening before the thread starts, so a client may use Url() as soon as the
  // constructor returns.
  explicit FakeServer(Script script) : script_(std::move(script)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  // The accept thread is joined first; after that conns_ no longer grows and can be walked without
  // a lock. Script threads are joined too, so a script waiting in ReadLine holds this up until its
  // client has disconnected.
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : conns_) t.join();
    close(fd_);
  }
  std::string Url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_; }
  bool Stopping() const { return stop_; }

  // MSG_NOSIGNAL turns a write to a closed connection into an error; the default SIGPIPE would end
  // the whole test program.
  static void Send(int fd, std::string_view s) { (void)send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  // Reads up to and including the next "\n", or empty when the peer went away.
  static std::string ReadLine(int fd) {
    // Reads one byte at a time so that nothing after the line is taken from the socket; the next
    // call finds it there. An unfinished line is dropped when the peer leaves.
    std::string line;
    char c;
    while (recv(fd, &c, 1, 0) == 1) {
      line += c;
      if (c == '\n') return line;
    }
    return {};
  }
  // INFO, then the client's CONNECT and PING answered.
  static bool Greet(int fd) {
    // Announces header support and a 1 MiB payload limit. The client speaks only after INFO, and
    // its CONNECT must come before the PING; anything else gives false, on which the scripts
    // return and so close the connection.
    Send(fd, "INFO {\"server_id\":\"FAKE\",\"headers\":true,\"max_payload\":1048576}\r\n");
    if (!ReadLine(fd).starts_with("CONNECT ")) return false;
    if (ReadLine(fd) != "PING\r\n") return false;
    Send(fd, "PONG\r\n");
    return true;
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Waits at most 20 ms at a time, so that the loop sees stop_ soon even when no client
      // connects.
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // Numbers connections from 0, which lets a script misbehave on the first one and behave on
      // the reconnect.
      int nth = accepted_++;
      // Each connection has its own thread, so a reconnect is accepted even while the script of
      // the earlier one is still running. When a script returns, its socket is closed, which the
      // client sees as the server going away.
      conns_.emplace_back([this, c, nth] {
        script_(c, nth);
        close(c);
      });
    }
  }
  Script script_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

TEST(Conn, ServerClosingMidFrameDeliversNoPartialMessage) {
  FakeServer fake([](int fd, int nth) {
    if (!FakeServer::Greet(fd)) return;
    // The first subscription has id 1, and the client must send the same id again after
    // reconnecting. The MSG lines below rely on it.
    if (FakeServer::ReadLine(fd) != "SUB mid 1\r\n") return;
    if (nth == 0) {
      // Announces 10 bytes but sends 4, so the client is left in the middle of a payload when the
      // connection ends.
      FakeServer::Send(fd, "MSG mid 1 10\r\nhalf");  // and gone
      return;
    }
    FakeServer::Send(fd, "MSG mid 1 5\r\nwhole\r\n");
    FakeServer::ReadLine(fd);  // hold the connection until the client leaves
  });
  std::atomic<int> disconnected{0}, reconnected{0};
  Options o = Quick(fake.Url());
  o.disconnected = [&] { ++disconnected; };
  o.reconnected = [&] { ++reconnected; };
  auto conn = Conn::Connect(o);
  ASSERT_TRUE(conn) << conn.error().Text();
  Inbox inbox;
  ASSERT_TRUE((*conn)->Subscribe("mid", inbox.Handler()));
  // A count of exactly one after the reconnect means the fragment was not delivered as a message.
  ASSERT_TRUE(WaitFor([&] { return reconnected == 1 && inbox.Size() == 1; }));
  EXPECT_EQ(disconnected, 1);
  EXPECT_EQ(inbox.At(0).data, "whole");
  (*conn)->Close();
}

TEST(Conn, UnansweredPingsMakeTheConnectionStale) {
  FakeServer fake([](int fd, int nth) {
    if (!FakeServer::Greet(fd)) return;
    // The first connection hears the client's pings and never answers; later ones do.
    while (true) {
      // An empty result means the client has left, which is what ends this script's thread.
      std::string line = FakeServer::ReadLine(fd);
      if (line.empty()) return;
      if (nth > 0 && line == "PING\r\n") FakeServer::Send(fd, "PONG\r\n");
    }
  });
  std::atomic<int> disconnected{0}, reconnected{0};
  std::mutex mu;
  std::vector<std::string> codes;
  Options o = Quick(fake.Url());
  o.ping_interval = 100ms;
  o.max_pings_out = 2;
  o.disconnected = [&] { ++disconnected; };
  o.reconnected = [&] { ++reconnected; };
  o.async_error = [&](const base::Error& e) {
    std::lock_guard lock(mu);
    codes.push_back(e.Code());
  };
  // Taken before Connect, so the time for connecting can only lengthen the measured span and not
  // break the lower bound.
  auto start = std::chrono::steady_clock::now();
  auto conn = Conn::Connect(o);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(WaitFor([&] { return disconnected == 1; }, 3s));
  auto took = std::chrono::steady_clock::now() - start;
  // With 100 ms intervals the pings go out at about 100 and 200 ms, and the connection is given up
  // at about 300. The bound of 250 ms leaves some room and still catches a client that gives up
  // one interval early.
  EXPECT_GE(took, 250ms);  // two pings out, then the third interval finds them unanswered
  ASSERT_TRUE(WaitFor([&] { return reconnected == 1; }));
  {
    // The error callback runs on another thread, so the list is read under the same lock.
    std::lock_guard lock(mu);
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes[0], "stale_connection");
  }
  // The answering connection stays up through several intervals.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(disconnected, 1);
  (*conn)->Close();
}

// A -ERR while connected reaches async_error; the server closes after all but a
// permissions error, so only that one leaves the connection up.
TEST(Conn, ServerErrorsWhileConnected) {
  // err is the raw protocol line sent by the fake server; drops tells whether the client must
  // disconnect after it.
  struct Case {
    const char* err;
    bool drops;
  };
  const Case cases[] = {
      {"-ERR 'Maximum Payload Violation'\r\n", true},
      {"-ERR 'Slow Consumer'\r\n", true},
      {"-ERR 'Stale Connection'\r\n", true},
      {"-ERR 'Permissions Violation for Publish to \"x\"'\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    FakeServer fake([&](int fd, int nth) {
      if (!FakeServer::Greet(fd)) return;
      // Sent on the first connection only; repeated on each one, it would make the client
      // reconnect again and again.
      if (nth == 0) FakeServer::Send(fd, c.err);
      // The fake keeps its side open and just reads, so a disconnect seen by the test was made by
      // the client itself.
      while (!FakeServer::ReadLine(fd).empty()) {
      }
    });
    std::atomic<int> disconnected{0};
    std::mutex mu;
    std::vector<std::string> texts;
    Options o = Quick(fake.Url());
    o.disconnected = [&] { ++disconnected; };
    o.async_error = [&](const base::Error& e) {
      std::lock_guard lock(mu);
      texts.push_back(e.Text());
    };
    auto conn = Conn::Connect(o);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard lock(mu);
      return !texts.empty();
    }));
    {
      std::lock_guard lock(mu);
      std::string_view err = c.err;
      // Strips the 6 characters of "-ERR '" and the 3 of the closing quote and line end: "-ERR
      // 'Slow Consumer'\r\n" has 22 characters, of which substr(6, 13) leaves "Slow Consumer".
      EXPECT_NE(texts[0].find(err.substr(6, err.size() - 9)), std::string::npos) << texts[0];
    }
    if (c.drops) {
      EXPECT_TRUE(WaitFor([&] { return disconnected == 1 && (*conn)->Status() == State::kConnected; }));
    } else {
      // Gives a wrong disconnect time to show up before the count is checked.
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(disconnected, 0);
    }
    (*conn)->Close();
  }
}

// Without no_randomize the pool is shuffled: over many connects both servers are
// chosen first (the chance of a false failure is 2 in a million).
TEST(Conn, ServersAreTriedInRandomOrder) {
  auto a = StartServer();
  auto b = StartServer();
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    Options o = Quick(a->Url() + "," + b->Url());
    // Undoes the fixed order that Quick sets.
    o.no_randomize = false;
    auto conn = Conn::Connect(o);
    ASSERT_TRUE(conn);
    seen.insert((*conn)->ConnectedServer());
  }
  // If one server were chosen 20 times in a row the set would hold a single entry; for two servers
  // that chance is 2 / 2^20.
  EXPECT_EQ(seen.size(), 2u);
}

// The client is given one server of a cluster and learns the other from INFO.
TEST(Conn, ReconnectsToAServerLearntFromConnectUrls) {
  // The route ports are chosen beforehand because each server's arguments must name the other
  // one's port before either is running.
  const std::string route_a = std::to_string(testing::FreePort());
  const std::string route_b = std::to_string(testing::FreePort());
  auto a = StartServer({"--cluster_name", "c", "--cluster", "nats://127.0.0.1:" + route_a, "--routes",
                        "nats://127.0.0.1:" + route_b});
  auto b = StartServer({"--cluster_name", "c", "--cluster", "nats://127.0.0.1:" + route_b, "--routes",
                        "nats://127.0.0.1:" + route_a});
  // The first server can tell clients about the second only once the route between them is up, so
  // the client connects after this.
  ASSERT_TRUE(WaitFor([&] { return a->LogText().find("Route connection created") != std::string::npos; }, 10s));
  std::atomic<int> reconnected{0};
  Options o = Quick(a->Url());
  o.reconnected = [&] { ++reconnected; };
  auto conn = Conn::Connect(o);
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_TRUE((*conn)->Flush(2s));
  a->Stop();
  ASSERT_TRUE(WaitFor([&] { return reconnected == 1; }));
  // This address was not in the client's options, so it can only have come from the first server.
  EXPECT_EQ((*conn)->ConnectedServer(), "127.0.0.1:" + std::to_string(b->port()));
}

// A throwaway CA and a certificate for 127.0.0.1 and localhost signed by it.
bool MakeCertificates(const testing::TempDir& dir) {
  const std::string d = dir.Path();
  // -nodes leaves the keys unencrypted, so that neither openssl nor the server asks for a
  // passphrase.
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // Lists both the address and the name, as the TLS test connects once through each and the
  // certificate has to match the host in the URL.
  std::ofstream(dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  const std::string cmds[] = {
      "openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d + "/ca.pem -days 1 -subj /CN=kiv-test-ca",
      "openssl req" + ec + " -keyout " + d + "/server.key -out " + d + "/server.csr -subj /CN=localhost",
      "openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -out " +
          d + "/server.pem -days 1 -extfile " + d + "/ext.cnf",
  };
  // The order matters: the authority is made first, then the server's key and request, and the
  // last command signs that request with both. The first failure stops the sequence.
  for (const auto& cmd : cmds) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) return false;
  }
  return true;
}

TEST(Conn, TlsWhenTheServerRequiresItOrTheUrlSaysSo) {
  testing::TempDir dir;
  ASSERT_TRUE(MakeCertificates(dir));
  auto server = StartServer({"-c", WriteConfig(dir, "s.conf",
                                               "tls {\n  cert_file: \"" + (dir / "server.pem") + "\"\n  key_file: \"" +
                                                   (dir / "server.key") + "\"\n}\n")});
  const std::string port = std::to_string(server->port());
  // The first URL asks for no TLS and has to switch because the server's INFO requires it; the
  // second demands it from the client's side.
  for (const std::string url : {"nats://127.0.0.1:" + port, "tls://localhost:" + port}) {
    SCOPED_TRACE(url);
    Options o = Quick(url);
    o.tls_ca_file = dir / "ca.pem";
    auto conn = Conn::Connect(o);
    ASSERT_TRUE(conn) << conn.error().Text();
    Inbox inbox;
    ASSERT_TRUE((*conn)->Subscribe("sec", inbox.Handler()));
    ASSERT_TRUE((*conn)->Publish("sec", "", {{"K", "v"}}, "over tls"));
    ASSERT_TRUE((*conn)->Flush(2s));
    ASSERT_TRUE(WaitFor([&] { return inbox.Size() == 1; }));
    EXPECT_EQ(inbox.At(0).data, "over tls");
  }

  // A certificate the client cannot trust is refused (the system store has no such CA).
  auto untrusted = Conn::Connect(Quick("nats://127.0.0.1:" + port));
  // Same server and port as before, only without the CA file, so trust is the one thing that
  // differs.
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().Text().find("TLS"), std::string::npos) << untrusted.error().Text();

  // Without a CA file the system's store is read, on the first TLS connection; OpenSSL
  // takes it from SSL_CERT_FILE when that is set.
  setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
  auto system_store = Conn::Connect(Quick("tls://localhost:" + port));
  // The variable belongs to the whole process, so it is removed before anything else can pick it
  // up.
  unsetenv("SSL_CERT_FILE");
  EXPECT_TRUE(system_store) << system_store.error().Text();

  // A CA file that cannot be read fails before any connection.
  Options missing = Quick("nats://127.0.0.1:" + port);
  missing.tls_ca_file = dir / "absent.pem";
  EXPECT_FALSE(Conn::Connect(missing));
}

TEST(Conn, TlsUrlAgainstAPlainServerFails) {
  auto server = StartServer();
  auto conn = Conn::Connect(Quick("tls://127.0.0.1:" + std::to_string(server->port())));
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().Text().find("TLS"), std::string::npos) << conn.error().Text();
}

}  // namespace
}  // namespace kiv::nats
