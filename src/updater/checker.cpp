// The check side: settings, the periodic checker, one check against the update site.
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <cstdio>

#include "base/json.h"
#include "base/strings.h"
#include "updater/request.h"
#include "updater/updater.h"
#include "updater/version.h"

namespace kiv::updater {

namespace {

constexpr size_t kMaxCheckBody = 1 << 20;
constexpr auto kDefaultInterval = std::chrono::minutes(5);
constexpr auto kIdleWait = std::chrono::hours(24);

// "5m0s", "1h30m0s", "45s", as durations are usually written in logs.
std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d.count() == 0) return "0s";
  std::string sign = d.count() < 0 ? "-" : "";
  if (d.count() < 0) d = -d;
  if (d < seconds(1)) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%gms", duration<double, std::milli>(d).count());
    return sign + buf;
  }
  auto h = duration_cast<hours>(d);
  auto m = duration_cast<minutes>(d - h);
  double s = duration<double>(d - h - m).count();
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.9g", s);
  std::string out = sign;
  if (h.count() > 0) out += std::to_string(h.count()) + "h";
  if (h.count() > 0 || m.count() > 0) out += std::to_string(m.count()) + "m";
  return out + secs + "s";
}

// A path segment: unreserved characters and the sub-delimiters a segment may hold stay.
std::string EscapeSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Form encoding of a query value: blanks as "+", unreserved characters kept.
std::string EscapeQuery(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

struct CheckPayload {
  std::string latest_version;
  bool update_available = false;
  std::string notes;
  bool has_download = false;
  std::string url;
  std::string sha256;
  int64_t size = 0;
};

base::Result<CheckPayload> DecodePayload(std::string_view body) {
  auto v = base::json::Parse(body);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object() && !v->is_null()) return base::Fail("响应不是 JSON 对象");
  CheckPayload p;
  std::vector<base::json::Field> download_fields = {
      {"url", [&](const boost::json::value& x) { return base::json::ReadString(x, "download.url", p.url); }},
      {"sha256", [&](const boost::json::value& x) { return base::json::ReadString(x, "download.sha256", p.sha256); }},
      {"size", [&](const boost::json::value& x) { return base::json::ReadInt64(x, "download.size", p.size); }},
  };
  std::vector<base::json::Field> fields = {
      {"latestVersion",
       [&](const boost::json::value& x) { return base::json::ReadString(x, "latestVersion", p.latest_version); }},
      {"updateAvailable",
       [&](const boost::json::value& x) { return base::json::ReadBool(x, "updateAvailable", p.update_available); }},
      {"notes", [&](const boost::json::value& x) { return base::json::ReadString(x, "notes", p.notes); }},
      {"download",
       [&](const boost::json::value& x) -> base::Result<void> {
         if (x.is_null()) {
           p.has_download = false;
           return {};
         }
         if (!x.is_object()) return base::Fail("download 必须是对象");
         p.has_download = true;
         return base::json::DecodeObject(x, download_fields);
       }},
  };
  if (auto r = base::json::DecodeObject(*v, fields); !r) return std::unexpected(r.error());
  return p;
}

bool isNotNewer(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Code() == kCodeNotNewer) return true;
  }
  return false;
}

}  // namespace

std::string Text(const CheckResult& r) {
  if (r.Skipped) return "未配置更新站点，未检查";
  if (!r.Err.empty()) return "检查失败：" + r.Err;
  if (r.Notified) return "发现新版本 v" + r.LatestVersion;
  if (r.Reason == "not_newer") return "已是最新版本";
  if (r.Reason == "already_notified") return "已是最新版本（v" + r.LatestVersion + " 已处理过）";
  if (r.Reason == "no_download") return "站点没有本平台的安装包";
  return "已是最新版本";
}

std::string checkURL(const SiteConfig& site, std::string_view version) {
  std::string base = site.URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string out = base + "/api/v1/apps/" + EscapeSegment(site.AppID) + "/check?";
  out += "arch=" + EscapeQuery(kPlatformArch) + "&os=" + EscapeQuery(kPlatformOS);
  if (site.Prerelease) out += "&prerelease=true";
  out += "&version=" + EscapeQuery(version);
  return out;
}

SiteConfig Updater::UpdateConfig() const {
  std::lock_guard lock(check_mu_);
  return site_;
}

void Updater::SetUpdateConfig(const SiteConfig& site) {
  bool same = false;
  {
    std::lock_guard lock(check_mu_);
    same = site_ == site;
    site_ = site;
    last_notified_.clear();
    if (!site.AutoUpdate) available_.reset();
  }
  if (same) return;
  log_->Info("更新检查配置已更新", {{"站点", site.URL},
                                    {"应用", site.AppID},
                                    {"周期", FormatDuration(site.Interval)},
                                    {"接受预览版", site.Prerelease},
                                    {"自动更新", site.AutoUpdate}});
  kickCheck();
}

void Updater::kickCheck() {
  {
    std::lock_guard lock(check_mu_);
    if (!checker_started_ || check_kick_) return;
    check_kick_ = true;
  }
  check_cv_.notify_all();
}

void Updater::StartChecker(std::stop_token stop) {
  std::lock_guard lock(check_mu_);
  if (checker_started_) return;
  checker_started_ = true;
  checker_ = std::jthread([this, stop](std::stop_token own) { checkLoop(stop, own); });
}

void Updater::StopChecker() {
  std::jthread task;
  {
    std::lock_guard lock(check_mu_);
    task = std::move(checker_);
  }
  // Destroying it asks it to stop and joins it, outside the lock the loop takes.
}

void Updater::checkLoop(std::stop_token app, std::stop_token own) {
  // Either the application's cancellation or the updater going away ends the task.
  std::stop_source ended;
  std::stop_callback on_app(app, [&] { ended.request_stop(); });
  std::stop_callback on_own(own, [&] { ended.request_stop(); });
  std::stop_token stop = ended.get_token();
  bool first = true;
  while (!stop.stop_requested()) {
    std::chrono::nanoseconds wait{0};
    {
      std::lock_guard lock(check_mu_);
      if (!first) {
        if (site_.URL.empty()) {
          wait = kIdleWait;
        } else {
          wait = site_.Interval.count() > 0 ? site_.Interval : std::chrono::nanoseconds(kDefaultInterval);
        }
      }
    }
    first = false;
    {
      std::unique_lock lock(check_mu_);
      check_cv_.wait_for(lock, stop, wait, [&] { return check_kick_; });
      check_kick_ = false;
    }
    if (stop.stop_requested()) return;
    CheckNow(stop);
  }
}

std::pair<CheckResult, std::optional<base::Error>> Updater::CheckNow(std::stop_token stop) {
  setChecking(true);
  struct Done {
    Updater* u;
    ~Done() { u->setChecking(false); }
  } done{this};
  SiteConfig site = UpdateConfig();
  if (site.URL.empty()) {
    CheckResult r;
    r.Skipped = true;
    setCheckState(r);
    return {r, std::nullopt};
  }
  auto [result, err] = querySite(stop, site);
  if (err) {
    log_->Warn("检查更新失败", {{"站点", site.URL}, {"error", *err}});
    result.Err = err->Text();
    setCheckState(result);
    return {result, err};
  }
  if (!result.Notified) {
    log_->Debug("检查更新完成", {{"站点", site.URL}, {"最新", result.LatestVersion}, {"结果", Text(result)}});
  }
  setCheckState(result);
  return {result, std::nullopt};
}

std::pair<CheckResult, std::optional<base::Error>> Updater::querySite(std::stop_token stop, const SiteConfig& site) {
  CheckResult result;
  std::string url = checkURL(site, opts_.Version);
  if (auto parsed = boost::urls::parse_uri(url); !parsed) return {result, base::Error(parsed.error().message())};

  HttpOptions http = opts_.http;
  http.overall = opts_.check_timeout;
  http.headers = {"User-Agent: kiv-nats-agent/" + opts_.Version};
  long status = 0;
  std::string body;
  auto got = HttpGet(
      url, stop, http,
      [&](const HttpHead& h) -> base::Result<void> {
        status = h.status;
        return {};
      },
      [&](std::string_view piece) -> base::Result<bool> {
        size_t room = kMaxCheckBody - body.size();
        if (piece.size() >= room) {
          body.append(piece.substr(0, room));
          return false;
        }
        body.append(piece);
        return true;
      });
  if (!got) {
    if (got.error().phase == HttpFailure::kBody) return {result, base::Wrap("读取更新站点响应失败：", got.error().error)};
    return {result, base::Wrap("无法访问更新站点：", got.error().error)};
  }
  if (status == 404) return {result, base::Error("更新站点没有该应用（HTTP 404）")};
  if (status != 200) return {result, base::Error("更新站点返回 HTTP " + std::to_string(status))};
  auto payload = DecodePayload(body);
  if (!payload) return {result, base::Wrap("更新站点响应解析失败：", payload.error())};

  result.LatestVersion = payload->latest_version;
  if (!payload->update_available) {
    result.UpToDate = true;
    result.Reason = "up_to_date";
    return {result, std::nullopt};
  }
  if (!payload->has_download || base::Trim(payload->url).empty()) {
    result.UpToDate = true;
    result.Reason = "no_download";
    return {result, std::nullopt};
  }
  std::string key = payload->latest_version + "|" + base::AsciiLower(payload->sha256);
  {
    std::lock_guard lock(check_mu_);
    if (key == last_notified_) {
      result.Reason = "already_notified";
      return {result, std::nullopt};
    }
  }
  if (site.AutoUpdate) {
    Request req;
    req.URL = payload->url;
    req.Version = payload->latest_version;
    req.SHA256 = payload->sha256;
    if (auto started = Start(req); !started) {
      if (isNotNewer(started.error())) {
        markNotified(key);
        result.Reason = "not_newer";
        return {result, std::nullopt};
      }
      result.Reason = "notify_failed";
      result.Err = started.error().Text();
      return {result, started.error()};
    }
    markNotified(key);
    result.Notified = true;
    log_->Info("检查到新版本，开始自动更新", {{"版本", payload->latest_version}, {"站点", site.URL}});
    return {result, std::nullopt};
  }
  AvailableUpdate a{payload->latest_version, payload->url, payload->sha256, payload->notes, payload->size};
  {
    std::lock_guard lock(check_mu_);
    available_ = a;
    last_notified_ = key;
  }
  result.Notified = true;
  log_->Info("检查到新版本，等待页面确认更新", {{"版本", a.Version}, {"站点", site.URL}});
  if (opts_.OnUpdateAvailable) opts_.OnUpdateAvailable(a);
  return {result, std::nullopt};
}

void Updater::markNotified(const std::string& key) {
  std::lock_guard lock(check_mu_);
  last_notified_ = key;
}

void Updater::setChecking(bool on) {
  std::lock_guard lock(check_mu_);
  checking_ = on;
}

void Updater::setCheckState(const CheckResult& r) {
  std::string text = Text(r);
  std::lock_guard lock(check_mu_);
  check_at_ = clock_->NowMillis();
  check_latest_ = r.LatestVersion;
  check_result_ = std::move(text);
  check_reason_ = r.Reason;
  check_err_ = r.Err;
}

updater::CheckState Updater::CheckState() const {
  std::lock_guard lock(check_mu_);
  return {checking_, check_at_, check_latest_, check_result_, check_reason_, check_err_};
}

std::optional<AvailableUpdate> Updater::PendingAvailable() const {
  std::lock_guard lock(check_mu_);
  return available_;
}

}  // namespace kiv::updater
