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

constexpr int kIoThreads = 2;
constexpr std::string_view kEventHeader = "X-KIV-Event";
constexpr std::string_view kEventInvalid = "invalid";

std::string NatsText(natsStatus s) {
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  std::string text = (detail != nullptr && last == s && *detail) ? detail : natsStatus_GetText(s);
  if (!text.empty() && text.front() == '(') {
    size_t end = text.find("): ");
    if (end != std::string::npos) text.erase(0, end + 3);
  }
  return text;
}

// 128 random bits as hex: a session id nobody can guess or collide with.
std::string NewSessionID() {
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

Response JsonResponse(const Request& req, http::status status, std::string body) {
  Response res = httpserver::MakeResponse(req, status, std::move(body), "application/json; charset=utf-8");
  // The dashboard's test tab calls this service from the agent's origin.
  res.set(http::field::access_control_allow_origin, "*");
  res.set(http::field::access_control_allow_methods, "POST, OPTIONS");
  res.set(http::field::access_control_allow_headers, "Content-Type");
  res.set(http::field::access_control_max_age, "600");
  return res;
}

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
  natsOptions* nopts = nullptr;
  natsOptions_Create(&nopts);
  natsOptions_SetName(nopts, "kiv-demo-backend");
  natsOptions_SetURL(nopts, opts_.nats.c_str());
  natsOptions_SetMaxReconnect(nopts, -1);
  natsOptions_SetReconnectWait(nopts, 2000);
  auto deadline = std::chrono::steady_clock::now() + connect_wait;
  natsStatus s;
  while ((s = natsConnection_Connect(&nc_, nopts)) != NATS_OK && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  natsOptions_Destroy(nopts);
  if (s != NATS_OK) return base::Fail("连接 NATS 失败：" + NatsText(s));
  if ((s = natsConnection_JetStream(&js_, nc_, nullptr)) != NATS_OK) {
    return base::Fail("获取 JetStream 失败：" + NatsText(s));
  }
  if (auto r = ensureStream(opts_.stream, opts_.subject_prefix + ">"); !r) return r;
  if (auto r = ensureStream(opts_.actions_stream, opts_.actions_subject); !r) return r;

  io_ = std::make_unique<httpserver::IoPool>(kIoThreads);
  auto acc = httpserver::ListenOn(io_->context(), opts_.listen, &addr_);
  if (!acc) return base::Fail(acc.error());

  worker_ = std::jthread([this](std::stop_token token) { workLoop(token); });
  httpserver::Router router;
  router.Fallback([this](std::shared_ptr<Exchange> ex) { handle(std::move(ex)); });
  server_ = std::make_unique<httpserver::Server>(io_->context(), std::move(*acc), std::move(router), log_);
  server_->Start();
  log_->Info("演示后端已启动", {{"addr", addr_}, {"stream", opts_.stream}, {"prefix", opts_.subject_prefix}});
  return {};
}

void Backend::Stop() {
  if (server_) server_->Shutdown(std::chrono::seconds(1));
  if (io_) io_->Stop();
  server_.reset();
  io_.reset();
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
  jsCtx_Destroy(js_);
  js_ = nullptr;
  if (nc_ != nullptr) natsConnection_Close(nc_);
  natsConnection_Destroy(nc_);
  nc_ = nullptr;
}

base::Result<void> Backend::ensureStream(const std::string& name, const std::string& subject) {
  jsStreamInfo* si = nullptr;
  jsErrCode code{};
  natsStatus s = js_GetStreamInfo(&si, js_, name.c_str(), nullptr, &code);
  jsStreamInfo_Destroy(si);
  if (s == NATS_OK) return {};
  if (s != NATS_NOT_FOUND) return base::Fail("读取 Stream " + name + " 失败：" + NatsText(s));

  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = name.c_str();
  const char* subjects[] = {subject.c_str()};
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_FileStorage;
  s = js_AddStream(&si, js_, &cfg, nullptr, &code);
  jsStreamInfo_Destroy(si);
  if (s != NATS_OK) return base::Fail("创建 Stream " + name + " 失败：" + NatsText(s));
  log_->Info("已创建 Stream", {{"stream", name}, {"subject", subject}});
  return {};
}

void Backend::handle(std::shared_ptr<Exchange> ex) {
  const Request& req = ex->request();
  if (req.method() == http::verb::options) {
    Response res = JsonResponse(req, http::status::no_content, "");
    res.body().clear();
    res.prepare_payload();
    ex->Respond(std::move(res));
    return;
  }
  auto url = boost::urls::parse_origin_form(std::string_view(req.target().data(), req.target().size()));
  std::vector<std::string> segs;
  if (url) {
    for (auto seg : url->segments()) segs.push_back(seg);
  }
  auto reply = [&](http::status st, std::string body) { ex->Respond(JsonResponse(req, st, std::move(body))); };

  bool session_path = !segs.empty() && segs[0] == "session" && (segs.size() == 1 || segs.size() == 3);
  if (!session_path) return reply(http::status::not_found, ErrorBody("not found"));
  if (req.method() != http::verb::post) return reply(http::status::method_not_allowed, ErrorBody("只接受 POST"));

  if (segs.size() == 1) {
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
  publish(ex, id, action == "message" ? req.body() : std::string(), action == "expire");
}

void Backend::publish(std::shared_ptr<Exchange> ex, std::string session_id, std::string body, bool expire) {
  post([this, ex = std::move(ex), session_id = std::move(session_id), body = std::move(body), expire] {
    const Request& req = ex->request();
    std::string subject = opts_.subject_prefix + session_id;
    natsMsg* msg = nullptr;
    natsMsg_Create(&msg, subject.c_str(), nullptr, body.data(), static_cast<int>(body.size()));
    if (expire) natsMsgHeader_Set(msg, std::string(kEventHeader).c_str(), std::string(kEventInvalid).c_str());
    jsPubAck* ack = nullptr;
    jsErrCode code{};
    natsStatus s = js_PublishMsg(&ack, js_, msg, nullptr, &code);
    uint64_t seq = (s == NATS_OK && ack != nullptr) ? ack->Sequence : 0;
    std::string error = s == NATS_OK ? std::string() : NatsText(s);
    jsPubAck_Destroy(ack);
    natsMsg_Destroy(msg);
    if (s != NATS_OK) {
      log_->Warn("发布失败", {{"session", session_id}, {"error", error}});
      ex->Respond(JsonResponse(req, http::status::bad_gateway, ErrorBody("发布失败：" + error)));
      return;
    }
    log_->Info(expire ? "已发送会话过期通知" : "已发布消息", {{"session", session_id}, {"seq", seq}});
    std::string out;
    base::json::Writer w(out);
    w.BeginObject().Key("ok").Bool(true).Key("sessionId").String(session_id).Key("subject").String(subject);
    w.Key("seq").Int(static_cast<int64_t>(seq)).EndObject();
    ex->Respond(JsonResponse(req, http::status::ok, std::move(out)));
  });
}

void Backend::post(std::function<void()> job) {
  {
    std::lock_guard lock(jobs_mu_);
    jobs_.push_back(std::move(job));
  }
  jobs_cv_.notify_one();
}

void Backend::workLoop(std::stop_token token) {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(jobs_mu_);
      if (!jobs_cv_.wait(lock, token, [this] { return !jobs_.empty(); })) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace kiv::demobackend
