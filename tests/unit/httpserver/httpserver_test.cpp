// The HTTP server over real loopback sockets: deadlines for slow and idle clients,
// the limit of open connections, and accepting on after descriptors ran out.
#include <atomic>
#include <chrono>
#include <mutex>
#include <tuple>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "httpserver/httpserver.h"
#include "support/descriptors.h"
#include "support/net.h"
#include "support/wait.h"

namespace kiv::httpserver {
namespace {

using namespace std::chrono_literals;
#ifndef _WIN32
using kiv::testing::DescriptorExhaustion;
#endif
using kiv::testing::RawClient;

using kiv::testing::WaitFor;
// An HTTP/1.1 request without a Connection header keeps the connection open, so tests can send it
// repeatedly on one client.
const std::string kGet = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Each test calls Start with its own options, then acts as a client on port_. The route handlers
// and the log sink run on the server's side while the test thread reads what they stored, so log_
// and taken_ are touched only under mu_.
class HttpServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions options) {
    // Port 0 lets the system pick a free port, so tests do not collide with each other or with a
    // running server.
    auto acc = Listen(io_.Context(), 0);
    ASSERT_TRUE(acc);
    // Read now, because the acceptor is moved into the server below.
    port_ = acc->local_endpoint().port();
    Router routes;
    routes.Handle("/", [](std::shared_ptr<Exchange> ex) {
      ex->Respond(MakeResponse(ex->CurrentRequest(), http::status::ok, "ok"));
    });
    // Taken over like a WebSocket upgrade: the connection stays open, unanswered.
    routes.Handle("/take", [this](std::shared_ptr<Exchange> ex) {
      ConnectionToken token;
      auto stream = std::make_shared<boost::beast::tcp_stream>(ex->TakeStream(nullptr, &token));
      std::lock_guard l(mu_);
      // Keeping the stream and its token here is what holds the connection open once the handler
      // has returned.
      taken_.push_back({stream, std::move(token)});
    });
    auto logger = logging::NewTestLogger([this](std::string_view line) {
      std::lock_guard l(mu_);
      // The view is copied into a string, so the line can still be searched after the sink has
      // returned.
      log_.emplace_back(line);
    });
    srv_ = std::make_unique<Server>(io_.Context(), std::move(*acc), std::move(routes), logger, options);
    srv_->Start();
  }

  void TearDown() override {
    // srv_ is still null if Start gave up because Listen failed.
    if (srv_) srv_->Shutdown(0ms);
    {
      // The inner block releases mu_ before the context runs again: a handler run there may log,
      // and the sink locks mu_, which is not recursive.
      std::lock_guard l(mu_);
      taken_.clear();
    }
    io_.Stop();
    // A stopped context runs nothing until it is restarted. Running it here for up to 2 s lets
    // leftover handlers finish while the members they use still exist.
    io_.Context().restart();
    io_.Context().run_for(2s);
  }

  // A keep-alive request on `c` answered with 200.
  static bool Served(RawClient& c) {
    if (!c.Send(kGet)) return false;
    // The text sought is the blank line that ends the headers plus the body, so the whole answer
    // has to arrive, not just its status line.
    return c.ReadUntil("\r\n\r\nok", 5s).starts_with("HTTP/1.1 200");
  }

  // Searches for a part of a line, since lines also carry time, level and fields. It takes mu_, so
  // it can be polled while the server logs.
  bool Logged(std::string_view text) {
    std::lock_guard l(mu_);
    for (const auto& line : log_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  void DropTaken() {
    std::lock_guard l(mu_);
    taken_.clear();
  }

  // The stream and the token that came with it are dropped together, so clearing taken_ ends the
  // connection from the test's side.
  struct Taken {
    std::shared_ptr<boost::beast::tcp_stream> stream;
    ConnectionToken token;
  };

  // Declared before srv_ and taken_ and so destroyed after them, since their sockets belong to
  // this context.
  IoPool io_{2};
  uint16_t port_ = 0;
  std::unique_ptr<Server> srv_;
  std::mutex mu_;
  std::vector<std::string> log_;
  std::vector<Taken> taken_;
};

// The deadlines are short and far enough apart to tell which one fired: the idle case must last at
// least 1100 ms, well past the header time of 400 ms. The lower bounds lie 100 ms under the
// deadline as tolerance, the upper ones leave room for a slow machine.
TEST_F(HttpServerTest, SlowAndIdleClientsAreClosed) {
  ServerOptions o;
  o.header_timeout = 400ms;
  o.idle_timeout = 1200ms;
  Start(o);
  struct Case {
    const char* name;
    std::string before;         // a whole request answered first, or nothing
    std::string at_once;        // then sent at once
    std::string dribble;        // then sent a byte every 100 ms until the close
    std::chrono::milliseconds min, max;  // when the close comes, after `before`
  };
  // 141 bytes without the closing blank line. At one byte every 100 ms this takes about 14 s, so a
  // server that extended the deadline with each byte would still be open when the loop gives up
  // after 5 s.
  const std::string slow_header = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(100, 'a');
  const Case cases[] = {
      {"nothing sent", "", "", "", 300ms, 2000ms},
      {"header one byte at a time", "", "", slow_header, 300ms, 2000ms},
      {"body one byte at a time", "", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n",
       std::string(100, 'b'), 300ms, 2000ms},
      {"idle after a request", kGet, "", "", 1100ms, 3000ms},
      {"next header one byte at a time", kGet, "", slow_header, 300ms, 2000ms},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c;
    ASSERT_TRUE(c.Connect(port_));
    if (!tc.before.empty()) ASSERT_TRUE(Served(c));
    // Taken after the first answer, so the bounds measure only the wait that follows it.
    const auto start = std::chrono::steady_clock::now();
    if (!tc.at_once.empty()) ASSERT_TRUE(c.Send(tc.at_once));
    bool closed = false;
    for (size_t i = 0; !closed && std::chrono::steady_clock::now() - start < 5s; ++i) {
      // The result is ignored because the server may already have closed; WaitClosed then notices.
      // That call also sets the pace of one byte per 100 ms.
      if (i < tc.dribble.size()) c.Send(tc.dribble.substr(i, 1));
      closed = c.WaitClosed(100ms);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(closed);
    EXPECT_GE(elapsed, tc.min);
    EXPECT_LE(elapsed, tc.max);
  }
}

TEST_F(HttpServerTest, KeepAliveOutlivesTheHeaderTimeAndTakenConnectionsHaveNone) {
  ServerOptions o;
  o.header_timeout = 300ms;
  o.idle_timeout = 1500ms;
  Start(o);
  RawClient keep;
  ASSERT_TRUE(keep.Connect(port_));
  ASSERT_TRUE(Served(keep));
  RawClient taken;
  ASSERT_TRUE(taken.Connect(port_));
  ASSERT_TRUE(taken.Send("GET /take HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // Longer than a header may take, shorter than a keep-alive connection may idle.
  EXPECT_FALSE(keep.WaitClosed(700ms));
  EXPECT_TRUE(Served(keep));
  // 2500 ms exceeds both the header time (300 ms) and the idle time (1500 ms), so neither deadline
  // may still apply to a taken connection.
  EXPECT_FALSE(taken.WaitClosed(2500ms));
}

TEST_F(HttpServerTest, ConnectionsOverTheLimitAreRefused) {
  ServerOptions o;
  o.max_connections = 3;
  Start(o);
  RawClient a, b, held;
  ASSERT_TRUE(a.Connect(port_) && Served(a));
  ASSERT_TRUE(b.Connect(port_) && Served(b));
  ASSERT_TRUE(held.Connect(port_));
  ASSERT_TRUE(held.Send("GET /take HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // Send returns before the server has handled the request, so wait until the handler has stored
  // the stream.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard l(mu_);
    return taken_.size() == 1;
  }));
  // Two kept alive and one taken over: a taken connection still uses up a place.
  EXPECT_EQ(srv_->OpenConnections(), 3u);

  RawClient over;
  // Connecting succeeds even over the limit, as the refusal is an HTTP answer and not a failed
  // connect.
  ASSERT_TRUE(over.Connect(port_));
  // Unchecked, since the server may refuse and close without waiting for a request.
  over.Send(kGet);
  EXPECT_TRUE(over.ReadUntil("connections", 5s).starts_with("HTTP/1.1 503"));
  EXPECT_TRUE(over.WaitClosed(2s));
  EXPECT_TRUE(Served(a)) << "the open ones go on";

  // A connection that ends, taken over or not, makes room.
  DropTaken();
  // Polled, because the count may fall a little after the stream is dropped. With a and b still
  // open, next takes the third place.
  ASSERT_TRUE(WaitFor([&] { return srv_->OpenConnections() == 2; }));
  RawClient next;
  ASSERT_TRUE(next.Connect(port_));
  EXPECT_TRUE(Served(next));
}

TEST(ConnectionsForTest, LeavesDescriptorsForTheRest) {
  // A limit of 0 gives the maximum, and 1048576 is capped at it. In between a reserve is kept:
  // 1024 and 4096 each leave 256 descriptors, while 200 leaves only 50, a quarter.
  const std::pair<size_t, size_t> cases[] = {
      {0, Server::kMaxConnections}, {1024, 768}, {200, 150}, {4096, 3840}, {1048576, Server::kMaxConnections},
  };
  for (const auto& [limit, want] : cases) EXPECT_EQ(ConnectionsFor(limit), want) << limit;
}

#ifndef _WIN32  // Windows has no per-process descriptor limit to run into
TEST_F(HttpServerTest, AcceptsAgainOnceDescriptorsAreBack) {
  if (kiv::testing::kSanitizerNeedsDescriptors) GTEST_SKIP() << "the address sanitizer needs descriptors of its own";
  ServerOptions o;
  // Short, so that several retries fall into the 200 ms sleep below.
  o.accept_retry = 50ms;
  Start(o);
  RawClient before;
  ASSERT_TRUE(before.Connect(port_) && Served(before));

  RawClient waiting;  // its socket exists before the descriptors run out
  {
    // Lasts only for this block; the clients after it need descriptors again.
    DescriptorExhaustion gone;
    ASSERT_TRUE(gone.Exhausted());
    // The kernel completes the connection; the server cannot take it yet.
    ASSERT_TRUE(waiting.Connect(port_));
    // The kernel buffers the request although no one has accepted the connection, so it can be
    // answered later without being sent again.
    ASSERT_TRUE(waiting.Send(kGet));
    EXPECT_TRUE(WaitFor([&] { return Logged("接受连接失败，稍后重试"); }));
    // About four retry intervals, so accepting fails repeatedly and not just once.
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(waiting.ReadUntil("\r\n\r\nok", 5s).starts_with("HTTP/1.1 200"));
  RawClient after;
  ASSERT_TRUE(after.Connect(port_));
  EXPECT_TRUE(Served(after));
  // The shortage must not be logged as the server ending abnormally, and the return to accepting
  // must be logged.
  EXPECT_FALSE(Logged("服务异常退出"));
  EXPECT_TRUE(Logged("恢复接受连接"));
}
#endif

TEST(HostAllowedTest, OnlyLoopbackNamesWithOurPort) {
  const std::tuple<const char*, uint16_t, bool> cases[] = {
      {"127.0.0.1:8865", 8865, true},
      {"localhost:8865", 8865, true},
      {"LocalHost:8865", 8865, true},
      {"[::1]:8865", 8865, true},
      {"127.0.0.1:8866", 8865, false},
      {"127.0.0.1", 8865, false},
      {"127.0.0.1", 80, true},
      {"localhost", 80, true},
      {"evil.example:8865", 8865, false},
      {"localhost.evil.example:8865", 8865, false},
      {"127.0.0.2:8865", 8865, false},
      {"0.0.0.0:8865", 8865, false},
      {"[::1]", 8865, false},
      {"[::2]:8865", 8865, false},
      {"127.0.0.1:", 8865, false},
      {"127.0.0.1:+8865", 8865, false},
      {"127.0.0.1:8865x", 8865, false},
      {"", 8865, false},
      {"[::1:8865", 8865, false},
  };
  for (auto [host, port, want] : cases) EXPECT_EQ(HostAllowed(host, port), want) << host << " port " << port;
}

TEST(RequireLocalHostTest, GuardsAnyRoute) {
  IoPool io(1);
  auto acc = Listen(io.Context(), 0);
  ASSERT_TRUE(acc);
  const uint16_t port = acc->local_endpoint().port();
  Router routes;
  // Set as the fallback with no other route, so every path passes the guard. The port comes from a
  // function instead of a fixed number.
  routes.Fallback(RequireLocalHost([port] { return port; }, [](std::shared_ptr<Exchange> ex) {
    ex->Respond(MakeResponse(ex->CurrentRequest(), http::status::ok, "page"));
  }));
  Server srv(io.Context(), std::move(*acc), std::move(routes), logging::Discard());
  srv.Start();
  const std::string p = std::to_string(port);
  // The last row has an accepted name with the wrong port, so the name alone is not enough.
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:" + p, "200"}, {"localhost:" + p, "200"}, {"[::1]:" + p, "200"},
      {"rebind.example:" + p, "403"}, {"localhost:" + std::to_string(port + 1), "403"},
  };
  for (const auto& [host, status] : cases) {
    std::string answer = kiv::testing::HttpRequest(port, "GET", "/api/status", host);
    // "HTTP/1.1 " is 9 characters and the status 3, hence 12.
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + status) << host << "\n" << answer;
  }
  srv.Shutdown(0ms);
  io.Stop();
}

TEST(OriginAllowedTest, OnlyThisAgentsOwnPages) {
  // An origin is scheme, host and port only, so a path (even a lone slash), a user part or https
  // is refused. "null" is what browsers send for an opaque origin.
  const std::tuple<const char*, uint16_t, bool> cases[] = {
      {"http://127.0.0.1:8865", 8865, true},
      {"http://localhost:8865", 8865, true},
      {"http://[::1]:8865", 8865, true},
      {"HTTP://LOCALHOST:8865", 8865, true},
      {"http://127.0.0.1", 80, true},
      {"http://127.0.0.1:8866", 8865, false},
      {"https://127.0.0.1:8865", 8865, false},
      {"http://evil.example", 8865, false},
      {"http://127.0.0.1:8865.evil.example", 8865, false},
      {"http://127.0.0.1:8865/", 8865, false},
      {"http://user@127.0.0.1:8865", 8865, false},
      {"null", 8865, false},
      {"http://", 8865, false},
      {"", 8865, false},
  };
  for (auto [origin, port, want] : cases) EXPECT_EQ(OriginAllowed(origin, port), want) << origin << " port " << port;
}

// Exact paths win; among prefixes the longest wins; a path that is only a prefix's
// beginning, or an exact path with a slash added, goes to the fallback.
TEST(RouterTest, ExactThenLongestPrefixThenFallback) {
  IoPool io(1);
  auto acc = Listen(io.Context(), 0);
  ASSERT_TRUE(acc);
  const uint16_t port = acc->local_endpoint().port();
  // Each handler answers with its own name, so the body shows which route was chosen.
  auto answer = [](std::string name) {
    return [name](std::shared_ptr<Exchange> ex) { ex->Respond(MakeResponse(ex->CurrentRequest(), http::status::ok, name)); };
  };
  Router routes;
  routes.Prefix("/api/", answer("api"));
  routes.Prefix("/api/subscriptions/", answer("history"));
  routes.Handle("/api/status", answer("status"));
  routes.Fallback(answer("files"));
  Server srv(io.Context(), std::move(*acc), std::move(routes), logging::Discard());
  srv.Start();
  // The query plays no part in matching. "/api/subscriptions" lacks the slash of the longer prefix
  // and so falls to "/api/", as does "/api/status/", which is no longer the exact path.
  const std::pair<const char*, const char*> cases[] = {
      {"/api/status", "status"},         {"/api/status?x=1", "status"}, {"/api/status/", "api"},
      {"/api/subscriptions/a/messages", "history"}, {"/api/subscriptions", "api"}, {"/api", "files"},
      {"/", "files"},                    {"/app.js", "files"},
  };
  for (auto [target, want] : cases) {
    std::string got = kiv::testing::HttpRequest(port, "GET", target, "127.0.0.1:" + std::to_string(port));
    // With the blank line included, the body must be exactly the name and not merely end with it.
    EXPECT_TRUE(got.ends_with(std::string("\r\n\r\n") + want)) << target << "\n" << got;
  }
  srv.Shutdown(0ms);
  io.Stop();
}

}  // namespace
}  // namespace kiv::httpserver
