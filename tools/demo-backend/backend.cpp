/*
 * Serves a small HTTP interface that creates session ids and publishes or expires messages for
 * them through JetStream. A request runs on an io thread in handle, which checks it and either
 * answers at once or has Publish wrap it in a job. Post queues the job, and the single worker
 * thread in WorkLoop runs it, waits for the acknowledgement and answers through the same Exchange.
 * The job queue is shared by the io threads and the worker under jobs_mu_. Start brings up the
 * connection, the streams, the worker and the server in that order, so a request finds all it
 * needs.
 */
#include "backend.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/parse.hpp>

#include <random>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "sessionid/sessionid.h"

namespace kiv::demobackend {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using httpserver::Exchange;
using httpserver::Request;
using httpserver::Response;

namespace {

// These threads parse, queue and answer; the wait for JetStream's acknowledgement is left to the
// worker.
constexpr int kIoThreads = 2;
constexpr std::string_view kEventHeader = "X-KIV-Event";
constexpr std::string_view kEventInvalid = "invalid";

// 128 random bits as hex: a session id nobody can guess or collide with.
std::string NewSessionID() {
  // Each draw gives eight digits, lowest four bits first, so 0x1234abcd becomes "dcba4321"; four
  // draws make 32 characters.
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    uint32_t v = rd();
    for (int j = 0; j < 8; ++j) {
      out.push_back(kHex[v & 0xf]);
      v >>= 4;
    }
  }
  return out;
}

// Both handle and Publish build their answers here, so errors carry the cross-origin headers too;
// without them a browser would hide the error body from the page.
Response JsonResponse(const Request& req, http::status status, std::string body) {
  Response res = httpserver::MakeResponse(req, status, std::move(body), "application/json; charset=utf-8");
  // The dashboard's test tab calls this service from the agent's origin.
  res.set(http::field::access_control_allow_origin, "*");
  res.set(http::field::access_control_allow_methods, "POST, OPTIONS");
  res.set(http::field::access_control_allow_headers, "Content-Type");
  // A browser may reuse a preflight answer for 600 seconds before asking again.
  res.set(http::field::access_control_max_age, "600");
  return res;
}

// The code key is left out when empty: {"error":"not found"} for a plain error,
// {"code":...,"error":...} for one with a code.
std::string ErrorBody(std::string_view text, std::string_view code = {}) {
  std::string out;
  base::json::Writer w(out);
  w.BeginObject();
  if (!code.empty()) w.Key("code").String(code);
  w.Key("error").String(text).EndObject();
  return out;
}

}  // namespace

base::Result<Options> ParseArgs(int argc, char** argv) {
  Options o;
  struct Flag {
    std::string_view name;
    std::string* target;
  };
  // The targets point into o, so a match writes straight into the result and a flag not given
  // keeps its default.
  const std::vector<Flag> flags = {{"--listen", &o.listen},
                                   {"--nats", &o.nats},
                                   {"--stream", &o.stream},
                                   {"--prefix", &o.subject_prefix},
                                   {"--actions-stream", &o.actions_stream},
                                   {"--actions-subject", &o.actions_subject}};
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    bool matched = false;
    for (const auto& f : flags) {
      if (arg == f.name) {
        // The next argument is taken as the value whatever it looks like, even if it starts with
        // "--"; ++i keeps it from being parsed as a flag itself.
        if (i + 1 >= argc) return base::Fail(std::string(f.name) + " 缺少取值");
        *f.target = argv[++i];
        matched = true;
      } else if (arg.starts_with(std::string(f.name) + "=")) {
        *f.target = std::string(arg.substr(f.name.size() + 1));
        matched = true;
      }
      if (matched) break;
    }
    if (!matched) return base::Fail("未知参数：" + std::string(arg));
  }
  return o;
}

Backend::Backend(Options opts, std::shared_ptr<logging::Logger> log)
    : opts_(std::move(opts)), log_(std::move(log)) {}

Backend::~Backend() { Stop(); }

base::Result<void> Backend::Start(std::chrono::milliseconds connect_wait) {
  nats::Options nopts;
  nopts.name = "kiv-demo-backend";
  nopts.servers = opts_.nats;
  nopts.max_reconnect = -1;
  nopts.reconnect_wait = std::chrono::milliseconds(2000);
  // The deadline is checked only between attempts, so the first is made even with a zero wait, and
  // one begun in time may end after it.
  auto deadline = std::chrono::steady_clock::now() + connect_wait;
  auto conn = nats::Conn::Connect(nopts);
  while (!conn && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    conn = nats::Conn::Connect(nopts);
  }
  if (!conn) return base::Fail("连接 NATS 失败：" + conn.error().Text());
  nc_ = std::move(*conn);
  js_ = std::make_unique<nats::JetStream>(*nc_);
  // ">" matches one or more further tokens: the prefix "kiv.session." becomes "kiv.session.>",
  // which takes in every session's subject.
  if (auto r = EnsureStream(opts_.stream, opts_.subject_prefix + ">"); !r) return r;
  if (auto r = EnsureStream(opts_.actions_stream, opts_.actions_subject); !r) return r;

  io_ = std::make_unique<httpserver::IoPool>(kIoThreads);
  auto acc = httpserver::ListenOn(io_->Context(), opts_.listen, &addr_);
  if (!acc) return base::Fail(acc.error());

  // Started before the server, so a job queued by the first request already has a thread to run
  // it.
  worker_ = std::jthread([this](std::stop_token token) { WorkLoop(token); });
  httpserver::Router router;
  // No routes are registered; handle matches paths and methods itself.
  router.Fallback([this](std::shared_ptr<Exchange> ex) { handle(std::move(ex)); });
  server_ = std::make_unique<httpserver::Server>(io_->Context(), std::move(*acc), std::move(router), log_);
  server_->Start();
  log_->Info("演示后端已启动", {{"addr", addr_}, {"stream", opts_.stream}, {"prefix", opts_.subject_prefix}});
  return {};
}

// May run twice, from main and again from the destructor: each step tests its pointer or the
// thread first and leaves it empty.
void Backend::Stop() {
  if (server_) server_->Shutdown(std::chrono::seconds(1));
  if (io_) io_->Stop();
  server_.reset();
  io_.reset();
  // The worker must be joined before js_ goes, because a running job publishes through it.
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
  js_.reset();
  if (nc_) nc_->Close();
  nc_.reset();
}

// An existing stream is accepted as it is, without comparing its subjects or storage. Only a "not
// found" answer leads to creation; other errors are returned, so a failed lookup is not taken for
// a missing stream.
base::Result<void> Backend::EnsureStream(const std::string& name, const std::string& subject) {
  auto si = js_->GetStreamInfo(name);
  if (si) return {};
  if (!nats::IsStreamNotFound(si.error())) return base::Fail("读取 Stream " + name + " 失败：" + si.error().Text());

  nats::StreamConfig cfg;
  cfg.name = name;
  cfg.subjects = {subject};
  cfg.storage = nats::StorageType::kFile;
  if (auto added = js_->AddStream(cfg); !added) {
    return base::Fail("创建 Stream " + name + " 失败：" + added.error().Text());
  }
  log_->Info("已创建 Stream", {{"stream", name}, {"subject", subject}});
  return {};
}

void Backend::handle(std::shared_ptr<Exchange> ex) {
  const Request& req = ex->CurrentRequest();
  // Preflights are answered before the path is looked at, so any path gets 204, which must have no
  // body.
  if (req.method() == http::verb::options) {
    Response res = JsonResponse(req, http::status::no_content, "");
    res.body().clear();
    res.prepare_payload();
    ex->Respond(std::move(res));
    return;
  }
  auto url = boost::urls::parse_origin_form(std::string_view(req.target().data(), req.target().size()));
  std::vector<std::string> segs;
  // A target that does not parse leaves segs empty and so ends in the 404 below.
  if (url) {
    for (auto seg : url->segments()) segs.push_back(seg);
  }
  auto reply = [&](http::status st, std::string body) { ex->Respond(JsonResponse(req, st, std::move(body))); };

  // Accepts /session, and /session/ID/ACTION with three segments. The path is judged before the
  // method: GET /other gives 404, GET /session gives 405.
  bool session_path = !segs.empty() && segs[0] == "session" && (segs.size() == 1 || segs.size() == 3);
  if (!session_path) return reply(http::status::not_found, ErrorBody("not found"));
  if (req.method() != http::verb::post) return reply(http::status::method_not_allowed, ErrorBody("只接受 POST"));

  if (segs.size() == 1) {
    // Nothing is stored or published here; the session is just an id and the subject derived from
    // it.
    std::string id = NewSessionID();
    std::string body;
    base::json::Writer w(body);
    w.BeginObject().Key("sessionId").String(id).Key("subject").String(opts_.subject_prefix + id).EndObject();
    log_->Info("已创建会话", {{"session", id}});
    return reply(http::status::ok, std::move(body));
  }

  const std::string& id = segs[1];
  const std::string& action = segs[2];
  if (action != "message" && action != "expire") return reply(http::status::not_found, ErrorBody("not found"));
  // The id ends up in a subject: one with wildcards or empty tokens would publish
  // somewhere else.
  if (auto valid = sessionid::ValidateSessionID(id); !valid) {
    return reply(http::status::bad_request, ErrorBody(valid.error().Text(), valid.error().Code()));
  }
  Publish(ex, id, action == "message" ? req.body() : std::string(), action == "expire");
}

void Backend::Publish(std::shared_ptr<Exchange> ex, std::string session_id, std::string body, bool expire) {
  // The job holds the Exchange, so the request stays alive after handle returns, until the worker
  // has answered.
  Post([this, ex = std::move(ex), session_id = std::move(session_id), body = std::move(body), expire] {
    const Request& req = ex->CurrentRequest();
    std::string subject = opts_.subject_prefix + session_id;
    std::vector<nats::Header> headers;
    // The header alone tells an expiry from a message; its body is empty.
    if (expire) headers.push_back({std::string(kEventHeader), std::string(kEventInvalid)});
    auto ack = js_->Publish(subject, std::move(headers), body);
    if (!ack) {
      std::string error = ack.error().Text();
      log_->Warn("发布失败", {{"session", session_id}, {"error", error}});
      ex->Respond(JsonResponse(req, http::status::bad_gateway, ErrorBody("发布失败：" + error)));
      return;
    }
    const uint64_t seq = ack->seq;
    log_->Info(expire ? "已发送会话过期通知" : "已发布消息", {{"session", session_id}, {"seq", seq}});
    std::string out;
    base::json::Writer w(out);
    w.BeginObject().Key("ok").Bool(true).Key("sessionId").String(session_id).Key("subject").String(subject);
    w.Key("seq").Int(static_cast<int64_t>(seq)).EndObject();
    ex->Respond(JsonResponse(req, http::status::ok, std::move(out)));
  });
}

void Backend::Post(std::function<void()> job) {
  {
    std::lock_guard lock(jobs_mu_);
    jobs_.push_back(std::move(job));
  }
  // Notified after the lock is released, so the worker does not wake only to wait for the mutex.
  jobs_cv_.notify_one();
}

// One thread takes jobs in the order they were queued, so publishes keep that order and a slow one
// delays those behind it.
void Backend::WorkLoop(std::stop_token token) {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(jobs_mu_);
      // On a stop request the wait returns whether jobs remain, so queued ones are still run and
      // the loop ends once the queue is empty.
      if (!jobs_cv_.wait(lock, token, [this] { return !jobs_.empty(); })) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Run without the lock, so io threads can queue more while this job waits for JetStream.
    job();
  }
}

}  // namespace kiv::demobackend
