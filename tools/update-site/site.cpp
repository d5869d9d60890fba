/*
 * Keeps a folder of signed packages described by index.json and answers update queries and
 * downloads from it over HTTP. AddRelease copies and signs a package, then records it in the
 * index. On the serving side, handle passes version queries to Check or Latest, which both choose
 * through Pick, and downloads to ServeFile. The index is read again for each such request, so the
 * io threads share no release list and a newly added release shows up without a restart.
 */
#include "site.h"

#include <sodium.h>

#include <boost/asio/strand.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <chrono>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "platform/files.h"
#include "updater/signature.h"
#include "updater/version.h"

namespace kiv::updatesite {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;

namespace {

constexpr int kIoThreads = 2;

// The keys must match those LoadIndex reads: one renamed on this side alone would come back as an
// empty string, zero or false.
json::object ToJson(const Release& r) {
  return {{"appId", r.app_id},   {"version", r.version}, {"title", r.title},   {"notes", r.notes},
          {"prerelease", r.prerelease}, {"os", r.os},   {"arch", r.arch},     {"file", r.file},
          {"sha256", r.sha256},  {"size", r.size},       {"publishedAt", r.published_at}};
}

// Pre-releases are the ones flagged so, or whose version says so.
bool IsPrerelease(const Release& r) {
  updater::ParsedVersion v;
  // A version that parseVersion rejects counts by its flag alone.
  return r.prerelease || (updater::parseVersion(r.version, v) && !v.prerelease.empty());
}

// Newer versions first; versions that cannot be compared by their publication time.
bool Newer(const Release& a, const Release& b) {
  auto o = updater::compareVersions(a.version, b.version);
  // Versions that compare as equal also fall through to the publication time, so the later one
  // wins.
  if (o.comparable && o.order != 0) return o.order > 0;
  return a.published_at > b.published_at;
}

std::string ErrorBody(std::string_view text) {
  std::string out;
  base::json::Writer(out).BeginObject().Key("error").String(text).EndObject();
  return out;
}

// The best release of `app` for the platform asked; `found_app` tells whether the
// application has any release at all.
const Release* Pick(const std::vector<Release>& releases, const std::string& app, const Query& q, bool with_pre,
                    bool& found_app) {
  // The result points into `releases` and is valid only while that vector lives unchanged; null
  // means nothing matched.
  const Release* best = nullptr;
  found_app = false;
  for (const auto& r : releases) {
    if (r.app_id != app) continue;
    // Set before the filters, so Check can tell an unknown application from one without a release
    // for this platform.
    found_app = true;
    // A missing or empty parameter matches every platform; otherwise the text must be equal,
    // including case.
    if (auto os = q.Get("os"); os && !os->empty() && *os != r.os) continue;
    if (auto arch = q.Get("arch"); arch && !arch->empty() && *arch != r.arch) continue;
    if (!with_pre && IsPrerelease(r)) continue;
    if (best == nullptr || Newer(r, *best)) best = &r;
  }
  return best;
}

std::string FileUrl(const std::string& base_url, const std::string& file) {
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/files/" + file;
}

base::Result<std::string> ReadKey(const fs::path& path) {
  auto text = platform::ReadFile(path, 4096);
  if (!text) return std::unexpected(text.error());
  // ReadFile succeeds with an empty optional when there is no file, which is why there are two
  // checks.
  if (!*text) return base::Fail("找不到私钥文件 " + path.string());
  std::string hex = **text;
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r' || hex.back() == ' ')) hex.pop_back();
  // The file holds the raw 64-byte libsodium signing key as 128 hex digits; trailing blanks and
  // line ends were removed above because the decoder would reject them.
  std::string key(crypto_sign_SECRETKEYBYTES, '\0');
  size_t len = 0;
  // Decoding fails on stray characters and on too many digits, but a shorter key decodes without
  // error, so the length is compared as well.
  if (sodium_hex2bin(reinterpret_cast<unsigned char*>(key.data()), key.size(), hex.data(), hex.size(), nullptr, &len,
                     nullptr) != 0 ||
      len != key.size()) {
    return base::Fail("私钥文件格式不对：" + path.string());
  }
  return key;
}

}  // namespace

// A missing index.json gives an empty list, which lets AddRelease start a new folder. Text that is
// not a JSON object is an error, while a missing "releases" array counts as empty.
base::Result<std::vector<Release>> LoadIndex(const fs::path& dir) {
  // Reads at most 64 MiB.
  auto text = platform::ReadFile(dir / "index.json", 64 << 20);
  if (!text) return std::unexpected(text.error());
  std::vector<Release> out;
  if (!*text) return out;
  auto v = base::json::Parse(**text);
  if (!v || !v->is_object()) return base::Fail("index.json 不是 JSON 对象");
  const auto* list = v->as_object().if_contains("releases");
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& item : list->as_array()) {
    if (!item.is_object()) continue;
    const auto& o = item.as_object();
    // A missing field or one of the wrong type becomes empty here, or 0 in num below, instead of
    // failing the whole index.
    auto str = [&](const char* k) {
      const auto* x = o.if_contains(k);
      return x && x->is_string() ? std::string(x->as_string()) : std::string();
    };
    auto num = [&](const char* k) -> int64_t {
      const auto* x = o.if_contains(k);
      return x && x->is_int64() ? x->as_int64() : 0;
    };
    // Filled by position, so the order must follow the fields of Release; `false` stands in for
    // prerelease until the next line reads it.
    Release r{str("appId"), str("version"), str("title"), str("notes"), false, str("os"), str("arch"),
              str("file"),  str("sha256"),  num("size"), num("publishedAt")};
    if (const auto* p = o.if_contains("prerelease"); p && p->is_bool()) r.prerelease = p->as_bool();
    out.push_back(std::move(r));
  }
  return out;
}

// Rewrites the whole index from the list given, so callers must pass every release to be kept.
base::Result<void> SaveIndex(const fs::path& dir, const std::vector<Release>& releases) {
  json::array list;
  for (const auto& r : releases) list.push_back(ToJson(r));
  json::object root{{"releases", std::move(list)}};
  return platform::ReplaceFile(dir / "index.json", base::json::Write(root, 2) + "\n");
}

base::Result<Release> AddRelease(const AddOptions& opts) {
  if (opts.version.empty()) return base::Fail("缺少 --version");
  // The key and the index are read before any package is copied, so a bad key or a broken index
  // leaves the packages in the folder untouched.
  auto key = ReadKey(opts.key);
  if (!key) return std::unexpected(key.error());
  if (auto r = platform::MakeDirs(opts.dir); !r) return std::unexpected(r.error());
  auto releases = LoadIndex(opts.dir);
  if (!releases) return std::unexpected(releases.error());

  Release rel;
  rel.app_id = opts.app_id;
  rel.version = opts.version;
  rel.title = opts.title.empty() ? "v" + opts.version : opts.title;
  rel.notes = opts.notes;
  rel.prerelease = opts.prerelease;
  rel.os = opts.os;
  rel.arch = opts.arch;
  // Only safe characters in the name: it becomes part of an address.
  std::string name = opts.app_id + "-" + opts.version + "-" + opts.os + "-" + opts.arch;
  // Anything else becomes '_': "1.2.0+5" turns into "1.2.0_5". A slash is replaced too, so the
  // name stays a single path component.
  for (char& c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) c = '_';
  }
  rel.file = name;
  std::error_code ec;
  fs::path target = opts.dir / name;
  fs::path tmp = opts.dir / (name + ".tmp");
  // Signing works on this copy, so the hash, size and signature describe the bytes that will be
  // served even if the source file changes meanwhile.
  fs::copy_file(opts.file, tmp, fs::copy_options::overwrite_existing, ec);
  if (ec) return base::Fail("复制 " + opts.file.string() + " 失败：" + ec.message());
  auto sig = updater::SignFile(tmp.string(), *key, &rel.sha256, &rel.size);
  if (!sig) {
    fs::remove(tmp, ec);
    return std::unexpected(sig.error());
  }
  // The signature is written before the package gets its final name, and the index last, so a new
  // name is listed only once both files are there.
  if (auto w = platform::ReplaceFile(opts.dir / (name + ".sig"), *sig); !w) return std::unexpected(w.error());
  fs::rename(tmp, target, ec);
  if (ec) return base::Fail("写入 " + target.string() + " 失败：" + ec.message());
  // Milliseconds since the Unix epoch; Newer uses them to break ties.
  rel.published_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // Adding the same application, version, system and architecture again replaces the earlier entry
  // instead of listing it twice.
  std::erase_if(*releases, [&](const Release& r) {
    return r.app_id == rel.app_id && r.version == rel.version && r.os == rel.os && r.arch == rel.arch;
  });
  releases->push_back(rel);
  if (auto r = SaveIndex(opts.dir, *releases); !r) return std::unexpected(r.error());
  return rel;
}

// An unknown application gives 404. A known one with no matching release gives 200 with an empty
// version and a null download.
Answer Check(const std::vector<Release>& releases, const std::string& app, const Query& q,
             const std::string& base_url) {
  bool found_app = false;
  // Pre-releases are considered only when the parameter is exactly "true".
  const Release* best = Pick(releases, app, q, q.Get("prerelease").value_or("") == "true", found_app);
  if (!found_app) return {404, ErrorBody("没有该应用")};
  std::string running = q.Get("version").value_or("");
  std::string out;
  base::json::Writer w(out);
  w.BeginObject();
  if (best == nullptr) {
    w.Key("latestVersion").String("").Key("updateAvailable").Bool(false).Key("download").Null().EndObject();
    return {200, out};
  }
  // With 1.3.0 as the best release, a caller running 1.2.0 is offered it and one running 1.4.0 is
  // not. When the two cannot be ordered, any difference counts as an update.
  auto order = updater::compareVersions(best->version, running);
  bool available = order.comparable ? order.order > 0 : best->version != running;
  w.Key("latestVersion").String(best->version).Key("updateAvailable").Bool(available);
  w.Key("notes").String(best->notes);
  // Sent even when updateAvailable is false, so a caller must go by that flag and not by the
  // presence of a download.
  w.Key("download").BeginObject();
  w.Key("url").String(FileUrl(base_url, best->file)).Key("sha256").String(best->sha256).Key("size").Int(best->size);
  w.EndObject().EndObject();
  return {200, out};
}

Answer Latest(const std::vector<Release>& releases, const std::string& app, const Query& q,
              const std::string& base_url) {
  bool found_app = false;
  // Without the parameter pre-releases count, as the test tab expects.
  const Release* best = Pick(releases, app, q, q.Get("prerelease").value_or("true") != "false", found_app);
  // Unlike Check, an unknown application and one without a match get the same 404, so found_app is
  // not looked at.
  if (best == nullptr) return {404, ErrorBody("没有符合条件的版本")};
  std::string out;
  base::json::Writer w(out);
  w.BeginObject().Key("release").BeginObject();
  w.Key("version").String(best->version).Key("title").String(best->title);
  // Reports the derived state, so a release whose version marks it as a pre-release shows as one
  // even without the flag.
  w.Key("prerelease").Bool(IsPrerelease(*best)).Key("publishedAt").Int(best->published_at);
  w.Key("notes").String(best->notes).Key("mandatory").Bool(false).EndObject();
  w.Key("download").BeginObject();
  w.Key("file").String(best->file).Key("url").String(FileUrl(base_url, best->file));
  w.Key("sha256").String(best->sha256).Key("size").Int(best->size);
  w.EndObject().EndObject();
  return {200, out};
}

Server::Server(ServeOptions opts, std::shared_ptr<logging::Logger> log) : opts_(std::move(opts)), log_(std::move(log)) {}

Server::~Server() { Stop(); }

base::Result<void> Server::Start() {
  io_ = std::make_unique<httpserver::IoPool>(kIoThreads);
  auto acc = httpserver::ListenOn(io_->Context(), opts_.listen, &addr_);
  if (!acc) return base::Fail(acc.error());
  httpserver::Router router;
  router.Fallback([this](std::shared_ptr<httpserver::Exchange> ex) { handle(std::move(ex)); });
  server_ = std::make_unique<httpserver::Server>(io_->Context(), std::move(*acc), std::move(router), log_);
  server_->Start();
  log_->Info("更新站点已启动", {{"addr", addr_}, {"dir", opts_.dir.string()}});
  return {};
}

// The server is destroyed before the pool because it was built on the pool's context. A second
// call, such as the destructor's after main's, finds both pointers null.
void Server::Stop() {
  if (server_) server_->Shutdown(std::chrono::seconds(1));
  if (io_) io_->Stop();
  server_.reset();
  io_.reset();
}

namespace {

// Applied to errors as well, so a page from another origin can read why a request failed.
void AllowCors(httpserver::Response& res) {
  res.set(http::field::access_control_allow_origin, "*");
  res.set(http::field::access_control_allow_methods, "GET, OPTIONS");
  res.set(http::field::access_control_allow_headers, "Content-Type");
}

}  // namespace

void Server::handle(std::shared_ptr<httpserver::Exchange> ex) {
  const auto& req = ex->CurrentRequest();
  auto reply = [&](int status, std::string body, std::string_view type = "application/json; charset=utf-8") {
    auto res = httpserver::MakeResponse(req, static_cast<http::status>(status), std::move(body), type);
    AllowCors(res);
    ex->Respond(std::move(res));
  };
  if (req.method() == http::verb::options) return reply(204, "", "text/plain");
  if (req.method() != http::verb::get) return reply(405, ErrorBody("只支持 GET"));

  auto parsed = boost::urls::parse_origin_form(req.target());
  if (!parsed) return reply(400, ErrorBody("请求地址无法解析"));
  std::vector<std::string> segs;
  for (auto s : parsed->segments()) segs.push_back(s);
  Query q;
  // If a parameter is repeated, the last value wins.
  for (auto p : parsed->params()) q.params[p.key] = p.value;

  if (segs.size() == 2 && segs[0] == "files") return ServeFile(ex, segs[1]);
  // Matches /api/v1/apps/APP/check and /api/v1/apps/APP/latest.
  if (segs.size() == 5 && segs[0] == "api" && segs[1] == "v1" && segs[2] == "apps" &&
      (segs[4] == "check" || segs[4] == "latest")) {
    auto releases = LoadIndex(opts_.dir);
    if (!releases) return reply(500, ErrorBody(releases.error().Text()));
    std::string base = opts_.public_url;
    // Without a public address, download links use the Host the client sent, and so the name and
    // port it reached. They are plain http, so a site behind an HTTPS proxy needs public_url set.
    if (base.empty()) base = "http://" + std::string(req[http::field::host]);
    Answer a = segs[4] == "check" ? Check(*releases, segs[3], q, base) : Latest(*releases, segs[3], q, base);
    return reply(a.status, a.body);
  }
  reply(404, ErrorBody("没有这个地址"));
}

void Server::ServeFile(std::shared_ptr<httpserver::Exchange> ex, const std::string& name) {
  const auto& req = ex->CurrentRequest();
  // Only files the index names (and their signatures) are served, whatever else the folder holds.
  bool listed = false;
  // An index that cannot be read leaves `listed` false, and the request ends in 404.
  if (auto releases = LoadIndex(opts_.dir)) {
    // Entries without a file name are skipped; otherwise one would match an empty name or a bare
    // ".sig".
    for (const auto& r : *releases) listed = listed || (!r.file.empty() && (name == r.file || name == r.file + ".sig"));
  }
  beast::error_code ec;
  http::file_body::value_type body;
  // The name comes decoded from the request and may contain a slash, so the file must not be
  // opened before it has matched the index.
  if (listed) body.open((opts_.dir / name).c_str(), beast::file_mode::scan, ec);
  if (!listed || ec) {
    auto res = httpserver::MakeResponse(req, http::status::not_found, ErrorBody("没有这个文件"),
                                        "application/json; charset=utf-8");
    AllowCors(res);
    return ex->Respond(std::move(res));
  }
  // Packages are streamed from disk, not read into memory.
  struct Send {
    // async_write keeps only references to the stream and the response, so both live in one shared
    // object until the write ends.
    httpserver::ConnectionToken token;
    beast::tcp_stream stream;
    http::response<http::file_body> res;
    explicit Send(beast::tcp_stream s) : stream(std::move(s)) {}
  };
  httpserver::ConnectionToken token;
  // Takes the connection out of the exchange; from here the answer is written directly and not
  // through Respond.
  auto send = std::make_shared<Send>(ex->TakeStream(nullptr, &token));
  send->token = std::move(token);
  send->res.result(http::status::ok);
  send->res.version(req.version());
  send->res.set(http::field::content_type, "application/octet-stream");
  send->res.set(http::field::access_control_allow_origin, "*");
  // The connection carries this one response and is then closed.
  send->res.keep_alive(false);
  send->res.body() = std::move(body);
  // Sets Content-Length from the size of the opened file.
  send->res.prepare_payload();
  // No time limit, so a large package on a slow link is not cut off midway.
  send->stream.expires_never();
  // The captured pointer keeps Send alive during the write. Success and failure end alike: the
  // sending side is shut down, and the socket closes when the last pointer goes.
  http::async_write(send->stream, send->res, [send](beast::error_code, std::size_t) {
    beast::error_code ignored;
    send->stream.socket().shutdown(httpserver::Tcp::socket::shutdown_send, ignored);
  });
}

}  // namespace kiv::updatesite
