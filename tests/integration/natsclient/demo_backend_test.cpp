// The demonstration back-end, run as its own program against a real nats-server, with
// an agent-side Manager subscribing the sessions it hands out.
#include <boost/json.hpp>

#include "harness.h"
#include "support/net.h"
#include "support/process.h"

namespace kiv::natsclient::test {
namespace {

struct HttpAnswer {
  int status = 0;
  std::string headers;
  std::string body;
};

// Every failure here shows up as status 0 with empty headers and body: a refused connection, or an
// answer without a blank line. Callers therefore need only compare the status.
HttpAnswer Post(uint16_t port, const std::string& target, const std::string& body = "",
                const std::string& method = "POST") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  HttpAnswer out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return out;
  }
  // "Connection: close" asks the back-end to close the socket after its answer, and that close is
  // what ends the read loop below.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n" +
                    "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[4096];
  // Stops at 0, when the peer has closed, or at -1 on an error; what arrived before is still
  // parsed.
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
  close(fd);
  size_t split = raw.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 bytes: the version and a space fill offsets 0 to 8, the three status
  // digits 9 to 11.
  if (raw.size() < 12 || split == std::string::npos) return out;
  out.status = std::stoi(raw.substr(9, 3));
  // The status line stays at the front of the headers; the blank line goes to neither part.
  out.headers = raw.substr(0, split);
  out.body = raw.substr(split + 4);
  return out;
}

class DemoBackendTest : public ServerSuite {
 protected:
  // Needs the suite's nats-server running, since its URL goes on the command line. Waiting for the
  // start-up line on stderr keeps a test from posting too early.
  void SetUp() override {
    port_ = kiv::testing::FreePort();
    backend_ = std::make_unique<kiv::testing::Process>(
        KIV_DEMO_BACKEND_PATH,
        std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(port_), "--nats", suite_server->Url()},
        std::map<std::string, std::string>{}, dir_ / "backend.log");
    ASSERT_TRUE(backend_->WaitForStderr("演示后端已启动")) << backend_->Stderr();
  }
  // Runs even when SetUp failed on its wait, and backend_ is set by then. Each test thus also
  // checks that SIGTERM ends the program with exit code 0.
  void TearDown() override {
    backend_->Signal(SIGTERM);
    EXPECT_EQ(backend_->Wait(), 0);
  }
  // Declared before backend_, so the directory holding backend.log is destroyed after the process
  // object.
  kiv::testing::TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<kiv::testing::Process> backend_;
};

TEST_F(DemoBackendTest, SessionMessageAndExpireReachTheAgent) {
  JsAdmin admin(suite_server->Url());
  // The back-end created both streams at start.
  EXPECT_EQ(admin.StreamSubjects("KIV_SESSIONS"), std::vector<std::string>{"kiv.session.>"});
  EXPECT_EQ(admin.StreamSubjects("KIV_ACTIONS"), std::vector<std::string>{"kiv.agent.actions"});

  HttpAnswer created = Post(port_, "/session");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_NE(created.headers.find("Access-Control-Allow-Origin: *"), std::string::npos);
  auto v = boost::json::parse(created.body).as_object();
  std::string id = std::string(v.at("sessionId").as_string());
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(std::string(v.at("subject").as_string()), "kiv.session." + id);
  auto other = boost::json::parse(Post(port_, "/session").body).as_object();
  EXPECT_NE(std::string(other.at("sessionId").as_string()), id);

  // The tweak replaces all three names derived from "unused" with those of the back-end. Stream()
  // on this agent would still say "unusedS", so the stream name is written out below and WaitBound
  // is not used.
  Agent a(suite_server->Url(), "unused", [](config::Config& c) {
    c.jetstreamStream = "KIV_SESSIONS";
    c.subjectPrefix = "kiv.session.";
    c.actionsSubject = "kiv.agent.actions";
  });
  ASSERT_TRUE(a.Connect());
  ASSERT_TRUE(a.manager().Subscribe(id));
  ASSERT_TRUE(WaitUntil([&] { return admin.Consumer("KIV_SESSIONS", durableName(id)).has_value(); }));
  ASSERT_TRUE(WaitUntil([&] { return a.LogCount({"已订阅会话", id}) == 1; }));

  HttpAnswer sent = Post(port_, "/session/" + id + "/message", R"({"content":"3-89","tags":["default"]})");
  ASSERT_EQ(sent.status, 200) << sent.body;
  ASSERT_TRUE(WaitUntil([&] {
    auto rows = a.store().ListSince(id, 0, 0);
    return rows && rows->size() == 1;
  })) << a.LogText();
  auto rows = a.store().ListSince(id, 0, 0);
  EXPECT_EQ((*rows)[0].data, R"({"content":"3-89","tags":["default"]})");
  EXPECT_TRUE((*rows)[0].is_json);

  HttpAnswer expired = Post(port_, "/session/" + id + "/expire");
  ASSERT_EQ(expired.status, 200) << expired.body;
  ASSERT_TRUE(WaitUntil([&] { return a.Invalid() == std::vector<std::string>{id}; })) << a.LogText();
  // Checked without waiting: the consumer must be gone by the time the invalid hand-off is seen.
  EXPECT_FALSE(admin.Consumer("KIV_SESSIONS", durableName(id)).has_value());
  ASSERT_TRUE(WaitUntil([&] { return !admin.StreamPayloads("KIV_ACTIONS").empty(); }));
  EXPECT_EQ(admin.StreamPayloads("KIV_ACTIONS"),
            std::vector<std::string>{R"({"action":"offline","session":")" + id + R"("})"});
}

TEST_F(DemoBackendTest, RefusesWhatWouldPublishElsewhereAndAnswersPreflight) {
  struct Case {
    std::string method, target;
    int status;
  };
  const std::vector<Case> cases = {
      {"POST", "/session/a.%2A/message", 400},  // "a.*": a wildcard token
      {"POST", "/session/a%20b/expire", 400},
      {"POST", "/session/..x/message", 400},
      {"POST", "/session/s1/other", 404},
      {"POST", "/elsewhere", 404},
      {"GET", "/session", 405},
      {"OPTIONS", "/session/s1/message", 204},
  };
  for (const auto& tc : cases) {
    HttpAnswer r = Post(port_, tc.target, "", tc.method);
    EXPECT_EQ(r.status, tc.status) << tc.method << " " << tc.target << " " << r.body;
    // The header is required on refusals too, because a browser page on another origin cannot read
    // an answer without it.
    EXPECT_NE(r.headers.find("Access-Control-Allow-Origin: *"), std::string::npos) << tc.target;
  }
  HttpAnswer bad = Post(port_, "/session/a.%2A/message", "x");
  EXPECT_NE(bad.body.find(R"("code":"invalid_session")"), std::string::npos) << bad.body;
}

}  // namespace
}  // namespace kiv::natsclient::test
