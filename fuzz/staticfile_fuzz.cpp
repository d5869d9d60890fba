// Requests for the dashboard's built-in files, from any program or page on this
// machine. Input: the request target, then optionally "\n" and a Range header, then
// optionally "\n" and an If-Range header.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dashboard/fileserver.h"
#include "dashboard/static_files.h"

namespace {

namespace http = kiv::httpserver::http;
using kiv::dashboard::StaticFile;
using kiv::httpserver::Request;
using kiv::httpserver::Response;

// Besides the real files: an empty one, a folder with its own index and names that
// only escapes can reach.
const StaticFile kOddFiles[] = {
    {"index.html", "<p>home</p>"},
    {"digits.txt", "0123456789"},
    {"empty.txt", ""},
    {"sub/index.html", "<p>sub</p>"},
    {"a b/%41.js", "x"},
    {"bin", std::string_view("\0\x01\xff", 3)},
};

// What the HTTP parser lets through as a request target.
bool TargetChars(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

// ...and as a header value.
bool ValueChars(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::optional<uint64_t> Number(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

struct Span {
  uint64_t first, last, size;
};

// "bytes a-b/n" with a <= b < n.
std::optional<Span> ContentRange(std::string_view s) {
  if (!s.starts_with("bytes ")) return std::nullopt;
  s.remove_prefix(6);
  size_t dash = s.find('-'), slash = s.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto a = Number(s.substr(0, dash)), b = Number(s.substr(dash + 1, slash - dash - 1)), n = Number(s.substr(slash + 1));
  if (!a || !b || !n || *a > *b || *b >= *n) return std::nullopt;
  return Span{*a, *b, *n};
}

std::string_view Field(const Response& res, http::field f) { return res[f]; }

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

// Answers every request gives, whatever its outcome.
void CheckCommon(const Response& res) {
  Require(Field(res, http::field::cache_control) == kiv::dashboard::kNoCache);
  Require(Field(res, http::field::content_length) == std::to_string(res.body().size()));
}

// A multipart/byteranges body: every part a piece of `whole`, in one piece each, adding
// up to no more than the file.
void CheckMultipart(const Response& res, std::string_view whole, std::string_view type) {
  const std::string_view prefix = "multipart/byteranges; boundary=";
  std::string_view ct = Field(res, http::field::content_type);
  Require(ct.starts_with(prefix));
  const std::string boundary(ct.substr(prefix.size()));
  Require(!boundary.empty());
  std::string_view body = res.body();
  const std::string open = "--" + boundary + "\r\n";
  const std::string next = "\r\n--" + boundary + "\r\n";
  const std::string close = "\r\n--" + boundary + "--\r\n";
  Require(body.starts_with(open));
  body.remove_prefix(open.size());
  uint64_t total = 0;
  int parts = 0;
  while (true) {
    Require(body.starts_with("Content-Range: "));
    body.remove_prefix(15);
    size_t eol = body.find("\r\n");
    Require(eol != std::string_view::npos);
    auto span = ContentRange(body.substr(0, eol));
    Require(span && span->size == whole.size());
    body.remove_prefix(eol + 2);
    const std::string type_line = "Content-Type: " + std::string(type) + "\r\n\r\n";
    Require(body.starts_with(type_line));
    body.remove_prefix(type_line.size());
    const uint64_t len = span->last - span->first + 1;
    Require(body.size() >= len && body.substr(0, len) == whole.substr(span->first, len));
    body.remove_prefix(len);
    total += len;
    ++parts;
    if (body == close) break;
    Require(body.starts_with(next));
    body.remove_prefix(next.size());
  }
  Require(parts >= 2 && total <= whole.size());
}

void Check(std::string_view target, std::optional<std::string_view> range, std::optional<std::string_view> if_range,
           std::span<const StaticFile> files) {
  Request req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1:8865");
  const Request plain_req = req;
  if (range) req.set(http::field::range, *range);
  if (if_range) req.set(http::field::if_range, *if_range);

  // The same target without any Range header: what the ranged answer must agree with.
  const Response plain = kiv::dashboard::ServeFile(plain_req, files);
  CheckCommon(plain);
  switch (plain.result_int()) {
    case 200: {
      bool known = false;
      for (const StaticFile& f : files) known = known || f.data == plain.body();
      Require(known);
      Require(Field(plain, http::field::accept_ranges) == "bytes");
      Require(!Field(plain, http::field::content_type).empty());
      break;
    }
    case 301: {
      // Only ever to a path on this host: "//x" or "/\x" would be another host.
      std::string_view location = Field(plain, http::field::location);
      Require(location.starts_with('/'));
      Require(location.size() == 1 || (location[1] != '/' && location[1] != '\\'));
      Require(plain.body().empty());
      break;
    }
    case 400:
      Require(target.find('%') != std::string_view::npos);
      break;
    case 404:
      Require(plain.body() == "404 page not found\n");
      break;
    default:
      Require(false);
  }

  const Response res = kiv::dashboard::ServeFile(req, files);
  CheckCommon(res);
  const bool ranged = range && !if_range;
  if (plain.result_int() != 200 || !ranged) {
    // Ranges only ever apply to a file that is there.
    Require(res.result_int() == plain.result_int() && res.body() == plain.body());
  } else {
    const std::string_view whole = plain.body();
    const std::string_view type = Field(plain, http::field::content_type);
    switch (res.result_int()) {
      case 200:
        Require(res.body() == whole);
        break;
      case 206:
        Require(Field(res, http::field::accept_ranges) == "bytes");
        if (Field(res, http::field::content_type) == type) {
          auto span = ContentRange(Field(res, http::field::content_range));
          Require(span && span->size == whole.size());
          Require(res.body() == whole.substr(span->first, span->last - span->first + 1));
        } else {
          CheckMultipart(res, whole, type);
        }
        break;
      case 416:
        Require(Field(res, http::field::content_range) == "bytes */" + std::to_string(whole.size()));
        break;
      default:
        Require(false);
    }
  }

  // HEAD: the GET answer's status and headers, without the body.
  Request head_req = req;
  head_req.method(http::verb::head);
  const Response head = kiv::dashboard::ServeFile(head_req, files);
  Require(head.result() == res.result());
  Require(head.body().empty());
  Require(Field(head, http::field::content_length) == std::to_string(res.body().size()));
  Require(Field(head, http::field::content_range) == Field(res, http::field::content_range));
  Require(Field(head, http::field::location) == Field(res, http::field::location));
  Require(Field(head, http::field::cache_control) == kiv::dashboard::kNoCache);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t nl = text.find('\n');
  std::string_view target = text.substr(0, nl);
  std::optional<std::string_view> range, if_range;
  if (nl != std::string_view::npos) {
    std::string_view rest = text.substr(nl + 1);
    size_t nl2 = rest.find('\n');
    range = rest.substr(0, nl2);
    if (nl2 != std::string_view::npos) if_range = rest.substr(nl2 + 1);
  }
  if (!TargetChars(target) || (range && !ValueChars(*range)) || (if_range && !ValueChars(*if_range))) return 0;

  Check(target, range, if_range, kiv::dashboard::StaticFiles());
  Check(target, range, if_range, kOddFiles);
  return 0;
}
