/*
 * Answers the dashboard's HTTP requests: paths under "/api/" get JSON from the handlers here, and
 * other paths get the built-in files. Handler() wraps a weak reference to the server and passes
 * each exchange to Dispatch, which serves files on the calling thread and posts API calls to one
 * of two thread pools, where HandleAPI picks the handler by path. Handlers that change settings
 * hold the shared record's ChangeMutex while they change and save it, so changes run one after
 * another. mu_ guards closed_ and the list of delayed restarts. Close sets closed_ before it joins
 * the restart threads and the pools.
 */
#include "dashboard/server.h"

#include <boost/asio/post.hpp>
#include <boost/json/parser.hpp>
#include <boost/url/parse.hpp>

#include <atomic>
#include <charconv>
#include <limits>
#include <unordered_set>

#include "base/json.h"
#include "base/sleep.h"
#include "platform/paths.h"
#include "base/thread_name.h"
#include "buildinfo/buildinfo.h"
#include "dashboard/fileserver.h"

namespace kiv::dashboard {

namespace http = httpserver::http;
using httpserver::Request;
using httpserver::Response;
using base::json::Writer;

namespace {

// Store reads and update checks block; two threads keep one slow answer from holding
// up the others.
constexpr int kHandlerThreads = 2;

// The slash at the end keeps "/api/subscriptions" itself from matching. HandleAPI tests the path
// as sent against this, handleSubscriptionMessages the decoded one.
constexpr std::string_view kHistoryPrefix = "/api/subscriptions/";

// A request without a version is answered as 11, which stands for HTTP/1.1. The version is set
// first because keep_alive reads it to decide which Connection header is needed.
Response Empty(const Request& req) {
  Response res{http::status::ok, req.version() ? req.version() : 11};
  res.keep_alive(req.keep_alive());
  return res;
}

// `value` must already be encoded JSON; it becomes the body as it stands. The 200 from Empty is
// replaced by `status` in writeJSON.
Response JSONAnswer(const Request& req, http::status status, std::string value) {
  Response res = Empty(req);
  writeJSON(res, status, std::move(value));
  return res;
}

Response ErrorAnswer(const Request& req, http::status status, std::string_view code, std::string_view error) {
  return JSONAnswer(req, status, errResp(code, error));
}

Response MethodNotAllowed(const Request& req) {
  return ErrorAnswer(req, http::status::method_not_allowed, kCodeMethodNotAllowed, kTextMethodNotAllowed);
}

Response InvalidBody(const Request& req) {
  return ErrorAnswer(req, http::status::bad_request, kCodeInvalidBody, kTextInvalidBody);
}

// Plain text with the same wording as the file server's 404, so a malformed history path looks
// like any other unknown address.
Response NotFoundText(const Request& req) {
  return httpserver::MakeResponse(req, http::status::not_found, "404 page not found\n");
}

Response OK(const Request& req) { return JSONAnswer(req, http::status::ok, R"({"ok":true})"); }

// The first JSON value of a body; what follows it is ignored.
base::Result<boost::json::value> FirstValue(std::string_view body, std::string_view* text = nullptr) {
  boost::json::parse_options opts;
  // A body nested deeper than 64 levels is refused as a parse error.
  opts.max_depth = 64;
  boost::json::parser p(boost::json::storage_ptr(), opts);
  boost::system::error_code ec;
  // The buffer is taken as the whole text: a value cut short is an error, and
  // whatever follows a complete value is left unread.
  const size_t used = p.write_some(body.data(), body.size(), ec);
  if (ec) return base::Fail(std::string(kTextInvalidBody));
  // This is a view into `body`, not a copy, so it lasts only as long as the request. handleConfig
  // needs it because config::Decode accepts exactly one JSON value and would fail on trailing
  // text.
  if (text) *text = body.substr(0, used);
  return p.release();
}

// Decodes members of the first JSON value of `body` into `fields`; an object or null.
base::Result<void> DecodeBody(std::string_view body, std::span<const base::json::Field> fields) {
  auto v = FirstValue(body);
  if (!v) return base::Fail(v.error());
  // An array, number, string or boolean is refused with the same text as a syntax error, before
  // any field is read.
  if (!v->is_object() && !v->is_null()) return base::Fail(std::string(kTextInvalidBody));
  return base::json::DecodeObject(*v, fields);
}

// A query parameter as a non-negative decimal integer; `fallback` when absent, not a
// decimal integer, or negative. Values past the int range are clamped.
int QueryInt(const Request& req, std::string_view name, int fallback) {
  auto url = boost::urls::parse_origin_form(req.target());
  if (!url) return fallback;
  auto params = url->params();
  auto it = params.find(name);
  // "?limit" without "=" has no value and gives the fallback here; "?limit=" has an empty one and
  // gives it at the digit check below.
  if (it == params.end() || !(*it).has_value) return fallback;
  // Dereferencing the iterator yields a temporary, so the decoded text is copied before `digits`
  // points into it.
  const std::string v = (*it).value;
  std::string_view digits = v;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // A sign of minus, like any other text, gives the fallback.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return fallback;
  long long n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Only digits are left at this point, so out of range can only mean too large:
  // 99999999999999999999 does not fit a long long and gives the int maximum here, while 3000000000
  // fits and is clamped in the last line.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<int>::max();
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return fallback;
  return n > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(n);
}

// The port of a Host header that passed the loopback check: after the last ':' of
// "name:port" or "[::1]:port"; 80 without one.
uint16_t PortOfHost(std::string_view host) {
  size_t colon = host.rfind(':');
  size_t bracket = host.rfind(']');
  // A last colon that stands before the bracket belongs to the IPv6 address. In "[::1]" the colon
  // is at 2 and the bracket at 4, so the port is 80; in "[::1]:8080" the colon is at 5 and the
  // text after it is read.
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) return 80;
  unsigned v = 0;
  auto text = host.substr(colon + 1);
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // An empty port, as in "localhost:", or one above 65535, such as 65536, gives 0.
  return ec == std::errc() && v <= 65535 ? static_cast<uint16_t>(v) : 0;
}

// A request another site's page made the browser send. Such a page can send a PUT or
// a POST without asking (no-cors), and a settings change or a restart must not follow
// from merely visiting it. Requests without Origin (local programs) are served.
bool CrossSite(const Request& req) {
  // The browser's own word that the page is from another site settles it, whatever Origin says.
  // Other values of the header still go on to the Origin test.
  if (auto site = req[http::field::sec_fetch_site]; base::json::KeyEquals(site, "cross-site")) return true;
  auto origin = req.find(http::field::origin);
  if (origin == req.end()) return false;
  // The port comes from the Host header of this request and not from the settings, where
  // handleConfig may already have stored a new port that waits for the restart.
  return !httpserver::OriginAllowed(origin->value(), PortOfHost(req[http::field::host]));
}

// Takes the list by value and moves the strings out of it. Duplicate ids collapse into one, and
// handleSubscriptions can then look up each row without scanning the list.
std::unordered_set<std::string> toSet(std::vector<std::string> ids) {
  return std::unordered_set<std::string>(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
}

}  // namespace

// The line end is added before the body is stored and prepare_payload comes last, because it
// computes Content-Length from the finished body. Changing the body afterwards would need another
// call.
void writeJSON(Response& res, http::status status, std::string value) {
  res.result(status);
  res.set(http::field::content_type, "application/json; charset=utf-8");
  value.push_back('\n');
  res.body() = std::move(value);
  res.prepare_payload();
}

std::string errResp(std::string_view code, std::string_view error) {
  std::string out;
  Writer(out).BeginObject().Key("code").String(code).Key("error").String(error).EndObject();
  return out;
}

// The object must live in a shared_ptr, since Handler and Dispatch obtain references to it from
// itself. `store`, `logMgr` and `autoMgr` are borrowed and must outlive the server. The handlers
// check the two managers and the callbacks before use, so these may be empty; `cfg` and `store`
// are used unchecked and must be present.
std::shared_ptr<Server> Server::New(std::shared_ptr<config::SharedConfig> cfg, std::string cfgPath,
                                    store::Store* store, ConnectedFn natsConnected, SessionsFn active_sessions,
                                    logging::Manager* logMgr, autostart::Manager* autoMgr,
                                    SessionsFn onlineSessions, std::function<void()> restart) {
  std::shared_ptr<Server> s(new Server());
  s->cfg = std::move(cfg);
  s->cfgPath = std::move(cfgPath);
  s->store = store;
  s->natsConnected = std::move(natsConnected);
  s->active_sessions_ = std::move(active_sessions);
  s->logMgr = logMgr;
  s->autoMgr = autoMgr;
  s->started = std::chrono::steady_clock::now();
  s->onlineSessions = std::move(onlineSessions);
  s->restart = std::move(restart);
  s->pool_ = std::make_unique<boost::asio::thread_pool>(kHandlerThreads);
  // Update checks have threads of their own, so even when both wait for the update site, those of
  // pool_ stay free for the other routes.
  s->check_pool_ = std::make_unique<boost::asio::thread_pool>(kHandlerThreads);
  return s;
}

Server::~Server() { Close(); }

// The first call does the work and returns after the joins. A later call, such as the destructor's
// after an explicit Close, finds closed_ set and returns at once.
void Server::Close() {
  std::vector<Delayed> restarts;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    // The list is moved out under the lock and joined after it is released. A restart thread may
    // be inside its callback, and waiting for it with mu_ held would block Dispatch and
    // RestartLater meanwhile.
    restarts.swap(restarts_);
  }
  restarts.clear();  // asks each to stop and joins it
  // join lets posted calls run to their end, where stop would drop them. Those calls use the
  // store, the settings and the managers, so these must still exist while Close runs.
  pool_->join();
  check_pool_->join();
}

httpserver::Handler Server::Handler() {
  // A weak reference, so that a handler kept by the HTTP server does not keep this object alive.
  // Once the object is gone, requests get a 503.
  std::weak_ptr<Server> weak = weak_from_this();
  return [weak](std::shared_ptr<httpserver::Exchange> ex) {
    if (auto self = weak.lock()) {
      self->Dispatch(ex);
    } else {
      ex->Respond(httpserver::MakeResponse(ex->CurrentRequest(), http::status::service_unavailable, "服务正在退出\n"));
    }
  };
}

void Server::Dispatch(const std::shared_ptr<httpserver::Exchange>& ex) {
  std::string_view target = ex->CurrentRequest().target();
  std::string_view path = target.substr(0, target.find('?'));
  // The path is compared as sent, without decoding: "/api" without the final slash, or an escaped
  // spelling such as "/%61pi/status", goes to the file server. Files come from memory, so they
  // need no pool thread.
  if (!path.starts_with("/api/")) {
    Response res = ServeFile(ex->CurrentRequest());
    SetNoCache(res);
    ex->Respond(std::move(res));
    return;
  }
  {
    std::lock_guard l(mu_);
    // After Close has begun, the pools are being joined and a posted task might not run, which
    // would leave the exchange without an answer; so it is answered here.
    if (closed_) {
      auto res = httpserver::MakeResponse(ex->CurrentRequest(), http::status::service_unavailable, "服务正在退出\n");
      SetNoCache(res);
      ex->Respond(std::move(res));
      return;
    }
  }
  // A check waits for the update site; it must not hold up the status the page polls.
  auto& pool = path == "/api/update/check" ? *check_pool_ : *pool_;
  // The task holds `ex`, so the request that the path views point into lives until the answer is
  // given.
  boost::asio::post(pool, [self = shared_from_this(), ex] {
    base::SetThreadName("kiv-dashboard");
    std::string_view target = ex->CurrentRequest().target();
    std::string_view path = target.substr(0, target.find('?'));
    Response res = self->HandleAPI(ex->CurrentRequest(), path, ex->StopToken());
    // Set here once for whatever HandleAPI returns, so the handlers need not set it themselves.
    SetNoCache(res);
    ex->Respond(std::move(res));
  });
}

Response Server::HandleAPI(const Request& req, std::string_view path, std::stop_token stop) {
  // PUT and POST are the only methods with which the routes below change anything. A route that
  // changes something by another method must be added here, or it would skip the cross-site check.
  const bool changes = req.method() == http::verb::put || req.method() == http::verb::post;
  if (changes && CrossSite(req)) {
    return ErrorAnswer(req, http::status::forbidden, kCodeForbiddenOrigin, kTextForbiddenOrigin);
  }
  if (path == "/api/status") return handleStatus(req);
  if (path == "/api/stats") return handleStats(req);
  if (path == "/api/subscriptions") return handleSubscriptions(req);
  if (path.starts_with(kHistoryPrefix)) return handleSubscriptionMessages(req);
  if (path == "/api/config") return handleConfig(req);
  if (path == "/api/logging") return handleLogging(req);
  if (path == "/api/autostart") return handleAutostart(req);
  if (path == "/api/restart") return handleRestart(req);
  if (path == "/api/update") return handleUpdate(req);
  if (path == "/api/update/check") return handleUpdateCheck(req, std::move(stop));
  // "/api/update/" and the like are no API route: the file server's 404.
  return ServeFile(req);
}

// ---------------------------------------------------------------------------------
// Read-only routes

std::string Server::updateStatus() const {
  // Without an updater the object holds the stage alone, so whoever reads the status must treat
  // the other keys as optional.
  if (!updater_) return R"({"stage":"idle"})";
  const updater::Status st = updater_->Status();
  // The interval is shown in whole minutes, cut off and not rounded: 90 seconds gives 1.
  const updater::SiteConfig site = updater_->UpdateConfig();
  std::string out;
  Writer w(out);
  w.BeginObject()
      .Key("stage").String(st.Stage)
      .Key("progress").Int(st.Progress)
      .Key("downloaded").Int(st.Downloaded)
      .Key("total").Int(st.Total)
      .Key("version").String(st.Version)
      .Key("url").String(st.URL)
      .Key("error").String(st.Error)
      .Key("check").Raw(updater::ToJSON(updater_->CheckState()))
      .Key("config").BeginObject()
      .Key("url").String(site.URL)
      .Key("appId").String(site.AppID)
      .Key("intervalMinutes").Int(std::chrono::duration_cast<std::chrono::minutes>(site.Interval).count())
      .Key("prerelease").Bool(site.Prerelease)
      .Key("autoUpdate").Bool(site.AutoUpdate)
      .EndObject();
  // "lastUpdate" and "available" are left out when there is nothing to report; they are not
  // written as null.
  if (auto last = updater_->LastUpdate()) w.Key("lastUpdate").Raw(updater::ToJSON(*last));
  if (auto avail = updater_->PendingAvailable()) w.Key("available").Raw(updater::ToJSON(*avail));
  w.EndObject();
  return out;
}

Response Server::handleStatus(const Request& req) {
  const bool connected = natsConnected && natsConnected();
  // The three texts are copied under one read lock, so they belong to the same version of the
  // settings.
  const auto c = cfg->Read([](const config::Config& c) {
    return std::tuple(c.natsUrl, c.jetstreamStream, c.subjectPrefix);
  });
  // A counter that cannot be read shows as 0, so the status page still answers when the store
  // fails; handleStats gives a 500 instead.
  auto counter = [this](std::string_view key) -> int64_t {
    auto v = store->GetCounter(key);
    return v ? *v : 0;
  };
  // The steady clock keeps the uptime right when the system time is changed.
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  std::string out;
  Writer w(out);
  w.BeginObject()
      .Key("connected").Bool(connected)
      .Key("status").String(connected ? "connected" : "disconnected")
      .Key("version").String(buildinfo::Version)
      .Key("os").String(buildinfo::OS)
      .Key("arch").String(buildinfo::Arch)
      .Key("uptimeSeconds").Int(uptime.count())
      .Key("natsUrl").String(std::get<0>(c))
      .Key("stream").String(std::get<1>(c))
      .Key("subjectPrefix").String(std::get<2>(c))
      .Key("disconnects").Int(counter(store::kCounterNatsDisconnects))
      .Key("wsDisconnects").Int(counter(store::kCounterWsDisconnects))
      .Key("update").Raw(updateStatus())
      .EndObject();
  return JSONAnswer(req, http::status::ok, std::move(out));
}

Response Server::handleStats(const Request& req) {
  auto overall = store->OverallStats();
  if (!overall) return ErrorAnswer(req, http::status::internal_server_error, "store_error", overall.error().Text());
  const size_t active = active_sessions_ ? active_sessions_().size() : 0;
  const size_t online = onlineSessions ? onlineSessions().size() : 0;
  std::string out;
  Writer w(out);
  w.BeginObject().Key("overall");
  store::WriteJSON(w, *overall);
  w.Key("activeSubscriptions").Int(static_cast<int64_t>(active));
  w.Key("onlineSessions").Int(static_cast<int64_t>(online));
  w.EndObject();
  return JSONAnswer(req, http::status::ok, std::move(out));
}

Response Server::handleSubscriptions(const Request& req) {
  auto summaries = store->SubscriptionSummaries();
  if (!summaries) return ErrorAnswer(req, http::status::internal_server_error, "store_error", summaries.error().Text());
  // Both lists are fetched once per request, after the rows, and a missing callback counts as an
  // empty list.
  const auto active = toSet(active_sessions_ ? active_sessions_() : std::vector<std::string>{});
  const auto online = toSet(onlineSessions ? onlineSessions() : std::vector<std::string>{});
  std::string out;
  Writer w(out);
  w.BeginArray();
  for (auto& s : *summaries) {
    // The live state replaces whatever the store put in the row, and must do so before the members
    // are written. WriteJSONMembers leaves the object open, so "online" can follow.
    s.active = active.contains(s.session_id);
    w.BeginObject();
    store::WriteJSONMembers(w, s);
    w.Key("online").Bool(online.contains(s.session_id)).EndObject();
  }
  w.EndArray();
  return JSONAnswer(req, http::status::ok, std::move(out));
}

Response Server::handleSubscriptionMessages(const Request& req) {
  std::string_view target = req.target();
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return NotFoundText(req);
  // Split on the decoded path, so an id holding an encoded slash splits there too.
  const std::string path = url->path();
  // Tested again because HandleAPI saw the path before decoding.
  if (!path.starts_with(kHistoryPrefix)) return NotFoundText(req);
  std::string_view rest = std::string_view(path).substr(kHistoryPrefix.size());
  const size_t slash = rest.find('/');
  // Exactly one id followed by "messages" is accepted: "abc/messages" gives the session "abc",
  // while "abc/messages/" and "abc/x/messages" give 404.
  if (slash == std::string_view::npos || rest.substr(slash + 1) != "messages") return NotFoundText(req);
  const std::string session(rest.substr(0, slash));

  // "limit=abc" and "limit=-5" both give 100, while "limit=0" is passed on as 0.
  const int limit = QueryInt(req, "limit", 100);
  const int offset = QueryInt(req, "offset", 0);
  auto rows = store->History(session, limit, offset);
  if (!rows) return ErrorAnswer(req, http::status::internal_server_error, "store_error", rows.error().Text());
  std::string out;
  Writer w(out);
  w.BeginArray();
  for (const auto& m : *rows) store::WriteJSON(w, m);
  w.EndArray();
  return JSONAnswer(req, http::status::ok, std::move(out));
}

// ---------------------------------------------------------------------------------
// Routes that change the agent

Response Server::handleConfig(const Request& req) {
  if (req.method() == http::verb::get) return JSONAnswer(req, http::status::ok, config::Encode(cfg->Get()));
  if (req.method() != http::verb::put) return MethodNotAllowed(req);

  std::string_view text;
  auto first = FirstValue(req.body(), &text);
  if (!first || !(first->is_object() || first->is_null())) return InvalidBody(req);

  bool restart_required = false;
  {
    // Held also while the log and autostart settings are applied, so these cannot end up following
    // an older record than the one saved last.
    std::lock_guard change(cfg->ChangeMutex());
    const config::Config current = cfg->Get();
    // Decoding changes a copy of the current record: keys absent from the body keep their values,
    // and a failure halfway leaves the shared record untouched. A body of {"logLevel":"debug"}
    // therefore changes one setting.
    config::Config next = current;
    if (!config::Decode(text, next)) return InvalidBody(req);
    // Runs before Validate, so an empty text or out-of-range count that has a replacement is
    // corrected and not refused.
    config::Normalize(next);
    if (auto r = config::Validate(next); !r) {
      return ErrorAnswer(req, http::status::bad_request, "invalid_config", r.error().Text());
    }
    // A change to any field in this list triggers a restart. Values are compared after
    // normalisation, so sending back the current settings does not cause one. A new setting that
    // is read only at startup has to be added here.
    restart_required = current.natsUrl != next.natsUrl || current.natsUser != next.natsUser ||
                       current.natsPassword != next.natsPassword || current.natsToken != next.natsToken ||
                       current.jetstreamStream != next.jetstreamStream || current.subjectPrefix != next.subjectPrefix ||
                       current.port != next.port || current.logDir != next.logDir;
    // Saving comes before Set, so when the file cannot be written, the running settings, the log
    // and autostart all stay as they were.
    if (auto r = config::Save(next, platform::PathFromUtf8(cfgPath)); !r) {
      return ErrorAnswer(req, http::status::internal_server_error, "save_failed", r.error().Text());
    }
    cfg->Set(next);
    if (logMgr) {
      (void)logMgr->SetFileEnabled(next.logToFile);
      logMgr->SetLevel(logging::ParseLevel(next.logLevel));
    }
    (void)applyAutoStart(next.autoStart);
  }
  // Called after the change lock is released, so the callback may take that lock itself and does
  // not hold up other changes.
  if (on_config_applied_) on_config_applied_();
  if (restart_required) RestartLater();
  std::string out;
  Writer(out).BeginObject().Key("ok").Bool(true).Key("restart").Bool(restart_required).EndObject();
  return JSONAnswer(req, http::status::ok, std::move(out));
}

Response Server::handleLogging(const Request& req) {
  if (req.method() == http::verb::get) {
    // "enabled" is the log manager's actual state, while "level" is the stored setting.
    const bool enabled = logMgr && logMgr->FileEnabled();
    std::string level = cfg->Read([](const config::Config& c) { return c.logLevel; });
    std::string out;
    Writer(out).BeginObject().Key("enabled").Bool(enabled).Key("level").String(level).EndObject();
    return JSONAnswer(req, http::status::ok, std::move(out));
  }
  if (req.method() != http::verb::post) return MethodNotAllowed(req);
  bool enabled = false;
  std::string level;
  const base::json::Field fields[] = {
      {"enabled", [&](const boost::json::value& v) { return base::json::ReadBool(v, "enabled", enabled); }},
      {"level", [&](const boost::json::value& v) { return base::json::ReadString(v, "level", level); }},
  };
  // The readers above fill local variables only, so a wrong type in either member changes nothing.
  if (!DecodeBody(req.body(), fields)) return InvalidBody(req);

  std::lock_guard change(cfg->ChangeMutex());
  if (logMgr) {
    // When the log file cannot be switched, the request ends here, before the level, the record or
    // the saved file is touched.
    if (auto r = logMgr->SetFileEnabled(enabled); !r) {
      return ErrorAnswer(req, http::status::internal_server_error, "log_error", r.error().Text());
    }
    logMgr->SetLevel(logging::ParseLevel(level));
  }
  // Both fields change under one write lock, so no reader sees the new switch with the old level.
  cfg->Update([&](config::Config& c) {
    c.logToFile = enabled;
    c.logLevel = level;
  });
  (void)config::Save(cfg->Get(), platform::PathFromUtf8(cfgPath));
  return OK(req);
}

base::Result<void> Server::applyAutoStart(bool on) {
  // Without a manager this counts as success, so the setting is still stored.
  if (!autoMgr) return {};
  return on ? autoMgr->Enable() : autoMgr->Disable();
}

Response Server::handleAutostart(const Request& req) {
  if (req.method() == http::verb::get) {
    // Asks the manager and not the settings, so the answer shows what is in effect even if the
    // stored flag differs.
    const bool enabled = autoMgr && autoMgr->Enabled();
    std::string out;
    Writer(out).BeginObject().Key("enabled").Bool(enabled).EndObject();
    return JSONAnswer(req, http::status::ok, std::move(out));
  }
  if (req.method() != http::verb::post) return MethodNotAllowed(req);
  bool enabled = false;
  const base::json::Field fields[] = {
      {"enabled", [&](const boost::json::value& v) { return base::json::ReadBool(v, "enabled", enabled); }},
  };
  if (!DecodeBody(req.body(), fields)) return InvalidBody(req);

  std::lock_guard change(cfg->ChangeMutex());
  // The system is changed first and the flag stored only on success, so a refused change leaves
  // the record as it was.
  if (auto r = applyAutoStart(enabled); !r) {
    return ErrorAnswer(req, http::status::internal_server_error, "autostart_error", r.error().Text());
  }
  cfg->Update([&](config::Config& c) { c.autoStart = enabled; });
  (void)config::Save(cfg->Get(), platform::PathFromUtf8(cfgPath));
  return OK(req);
}

void Server::RestartLater() {
  std::lock_guard l(mu_);
  // closed_ is read under the same lock with which Close takes the list, so no thread can be added
  // after that.
  if (closed_ || !restart) return;
  // Finished waiters are dropped here, so repeated requests do not pile up threads.
  std::erase_if(restarts_, [](const Delayed& d) { return d.done->load(); });
  // One restart waiting or under way is enough: a second would be ignored by the
  // application, and its finished thread left behind when the process ends.
  if (!restarts_.empty()) return;
  // The flag is shared between the list entry and the thread, so the thread can set it without
  // touching the list or the server; the callback is copied for the same reason.
  auto done = std::make_shared<std::atomic<bool>>(false);
  restarts_.push_back(Delayed{done, std::jthread([fn = restart, done](std::stop_token st) {
    // Its destructor sets the flag on every way out of the thread function, the early return
    // included. Otherwise a finished entry would stay in the list and block later restarts.
    struct MarkDone {
      std::atomic<bool>& d;
      ~MarkDone() { d = true; }
    } mark{*done};
    base::SetThreadName("kiv-restart");
    // A stop request from Close ends the wait early, and the restart is then not carried out.
    if (!base::SleepFor(st, kRestartDelay)) return;
    fn();
  })});
}

Response Server::handleRestart(const Request& req) {
  if (req.method() != http::verb::post) return MethodNotAllowed(req);
  // The wait runs on a thread of its own, which gives this answer time to reach the client. A
  // repeated request also gets ok but does not add a second restart.
  RestartLater();
  return OK(req);
}

Response Server::handleUpdate(const Request& req) {
  if (req.method() != http::verb::post) return MethodNotAllowed(req);
  if (!updater_) {
    return ErrorAnswer(req, http::status::service_unavailable, kCodeUpdateUnavailable, kTextUpdateUnavailable);
  }
  updater::Request r;
  const base::json::Field fields[] = {
      {"url", [&](const boost::json::value& v) { return base::json::ReadString(v, "url", r.URL); }},
      {"version", [&](const boost::json::value& v) { return base::json::ReadString(v, "version", r.Version); }},
      {"sha256", [&](const boost::json::value& v) { return base::json::ReadString(v, "sha256", r.SHA256); }},
      {"force", [&](const boost::json::value& v) { return base::json::ReadBool(v, "force", r.Force); }},
  };
  if (!DecodeBody(req.body(), fields)) return InvalidBody(req);
  // Success means that the update was accepted, not that it is finished; its progress is shown
  // under "update" in /api/status.
  if (auto started = updater_->Start(r); !started) {
    const std::string code = updater::StartErrorCode(started.error());
    // A running update or a version that is not newer gives 409, since the request itself was well
    // formed; other refusals give 400.
    const bool conflict = code == updater::kCodeBusy || code == updater::kCodeNotNewer;
    return ErrorAnswer(req, conflict ? http::status::conflict : http::status::bad_request, code,
                       started.error().Text());
  }
  const updater::Status st = updater_->Status();
  std::string out;
  Writer(out)
      .BeginObject()
      .Key("ok").Bool(true)
      .Key("stage").String(st.Stage)
      .Key("version").String(st.Version)
      .EndObject();
  return JSONAnswer(req, http::status::ok, std::move(out));
}

Response Server::handleUpdateCheck(const Request& req, std::stop_token stop) {
  if (req.method() != http::verb::post) return MethodNotAllowed(req);
  if (!updater_) {
    return ErrorAnswer(req, http::status::service_unavailable, kCodeUpdateUnavailable, kTextUpdateUnavailable);
  }
  // Blocks this check_pool_ thread until the check ends. The stop token belongs to the exchange
  // and is handed on so that the wait can be cut short.
  auto [result, err] = updater_->CheckNow(std::move(stop));
  std::string out;
  Writer w(out);
  w.BeginObject();
  if (err) {
    w.Key("ok").Bool(false).Key("code").String("check_failed").Key("error").String(err->Text());
  } else {
    w.Key("ok").Bool(true);
  }
  // The result is written after a failed check too, so a 502 answer carries both the error and the
  // check's state.
  w.Key("result").Raw(updater::ToJSON(result)).EndObject();
  return JSONAnswer(req, err ? http::status::bad_gateway : http::status::ok, std::move(out));
}

}  // namespace kiv::dashboard
