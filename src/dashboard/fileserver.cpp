#include "dashboard/fileserver.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/url/pct_string_view.hpp>

#include "base/strings.h"
#include "dashboard/static_files.h"

namespace kiv::dashboard {

namespace http = httpserver::http;
using httpserver::Request;
using httpserver::Response;

namespace {

const StaticFile* Find(std::span<const StaticFile> files, std::string_view name) {
  for (const StaticFile& f : files) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace

const StaticFile* FindStaticFile(std::string_view name) { return Find(StaticFiles(), name); }

void SetNoCache(Response& res) { res.set(http::field::cache_control, kNoCache); }

namespace {

using base::EqualFold;
using base::HasPrefixFold;

std::string_view Trim(std::string_view s) { return base::Trim(s, base::kBlanks); }

// Decodes %XX escapes of a URL path into `out`: "+" stays as it is in a path, any
// byte may be escaped ("%2F" and "%00" included), and a "%" that two hex digits do
// not follow makes the whole path malformed (false).
bool PercentDecode(std::string_view s, std::string& out) {
  auto encoded = boost::urls::make_pct_string_view(s);
  if (!encoded) return false;
  out = encoded->decode();
  return true;
}

// The rooted path with empty, "." and ".." elements resolved; ".." never climbs above
// the root. The result starts with "/" and has no trailing "/" except for the root.
std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t end = p.find('/', pos);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(pos, end - pos);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    pos = end + 1;
  }
  std::string out;
  for (std::string_view seg : parts) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

struct TypeByExt {
  std::string_view ext;
  std::string_view type;
};

// Only types that a browser needs exactly; everything else is judged by its content.
constexpr std::array kTypes{
    TypeByExt{".html", "text/html; charset=utf-8"},
    TypeByExt{".htm", "text/html; charset=utf-8"},
    TypeByExt{".js", "text/javascript; charset=utf-8"},
    TypeByExt{".mjs", "text/javascript; charset=utf-8"},
    TypeByExt{".css", "text/css; charset=utf-8"},
    TypeByExt{".json", "application/json"},
    TypeByExt{".svg", "image/svg+xml"},
    TypeByExt{".png", "image/png"},
    TypeByExt{".jpg", "image/jpeg"},
    TypeByExt{".jpeg", "image/jpeg"},
    TypeByExt{".gif", "image/gif"},
    TypeByExt{".webp", "image/webp"},
    TypeByExt{".ico", "image/x-icon"},
    TypeByExt{".wasm", "application/wasm"},
    TypeByExt{".txt", "text/plain; charset=utf-8"},
};

// A small content sniffer in the manner of browsers: markup and common binary
// signatures first, then text unless control bytes show binary data.
std::string_view SniffContentType(std::string_view data) {
  data = data.substr(0, std::min<size_t>(data.size(), 512));
  if (data.starts_with("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  if (data.starts_with("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (data.starts_with("\xFF\xFE")) return "text/plain; charset=utf-16le";

  // The blanks a browser skips before markup (no vertical tab among them).
  std::string_view text = base::TrimLeft(data, " \t\n\r\f");
  static constexpr std::array<std::string_view, 17> kHtml{
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (std::string_view tag : kHtml) {
    // The tag must end there, so "<Abc" or "<Bob" are not taken for markup.
    if (HasPrefixFold(text, tag) && text.size() > tag.size() && (text[tag.size()] == ' ' || text[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";

  if (data.starts_with("%PDF-")) return "application/pdf";
  if (data.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return "image/gif";
  if (data.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (data.size() >= 14 && data.starts_with("RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
  if (data.starts_with(std::string_view("\0asm", 4))) return "application/wasm";

  for (char ch : data) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string_view ContentTypeFor(std::string_view name, std::string_view data) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = name.substr(dot);
    for (const TypeByExt& t : kTypes) {
      if (EqualFold(t.ext, ext)) return t.type;
    }
  }
  return SniffContentType(data);
}

struct ByteRange {
  uint64_t start;
  uint64_t length;
};

enum class RangeOutcome {
  kWhole,          // no usable Range header: send the whole file
  kRanges,         // send the ranges
  kInvalid,        // malformed: 416
  kNotSatisfied,   // well-formed, but no range overlaps the file: 416
};

std::optional<uint64_t> ParseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

RangeOutcome ParseRange(std::string_view header, uint64_t size, std::vector<ByteRange>* out) {
  size_t eq = header.find('=');
  if (eq == std::string_view::npos) return RangeOutcome::kInvalid;
  // A unit other than bytes is not ours to understand; the whole file answers it.
  if (!EqualFold(Trim(header.substr(0, eq)), "bytes")) return RangeOutcome::kWhole;

  std::string_view list = header.substr(eq + 1);
  bool any_range = false;
  bool no_overlap = false;
  while (true) {
    size_t comma = list.find(',');
    std::string_view item = Trim(list.substr(0, comma));
    if (!item.empty()) {
      any_range = true;
      size_t dash = item.find('-');
      if (dash == std::string_view::npos) return RangeOutcome::kInvalid;
      std::string_view first = Trim(item.substr(0, dash));
      std::string_view last = Trim(item.substr(dash + 1));
      if (first.empty()) {
        // "-N": the last N bytes.
        auto n = ParseDecimal(last);
        if (!n) return RangeOutcome::kInvalid;
        uint64_t len = std::min(*n, size);
        if (len == 0) {
          no_overlap = true;
        } else {
          out->push_back({size - len, len});
        }
      } else {
        auto start = ParseDecimal(first);
        if (!start) return RangeOutcome::kInvalid;
        std::optional<uint64_t> end;
        if (!last.empty()) {
          end = ParseDecimal(last);
          if (!end || *end < *start) return RangeOutcome::kInvalid;
        }
        if (*start >= size) {
          no_overlap = true;
        } else {
          uint64_t stop = end ? std::min(*end, size - 1) : size - 1;
          out->push_back({*start, stop - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (!any_range) return RangeOutcome::kInvalid;
  if (out->empty()) return no_overlap ? RangeOutcome::kNotSatisfied : RangeOutcome::kInvalid;
  // Overlapping ranges that add up to more than the file would let a small request
  // ask for a large answer; such a request gets the file once instead.
  uint64_t total = 0;
  for (const ByteRange& r : *out) total += r.length;
  if (total > size) return RangeOutcome::kWhole;
  return RangeOutcome::kRanges;
}

std::string ContentRange(const ByteRange& r, uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" + std::to_string(size);
}

std::string NewBoundary() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string b;
  for (int i = 0; i < 30; ++i) b.push_back(kHex[rng() % 16]);
  return b;
}

Response Plain(const Request& req, http::status status, std::string body) {
  Response res = httpserver::MakeResponse(req, status, std::move(body));
  res.set("X-Content-Type-Options", "nosniff");
  return res;
}

Response Answer(const Request& req, std::span<const StaticFile> files) {
  std::string_view target = req.target();
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);

  std::string path = "/";
  if (!PercentDecode(raw_path, path)) return Plain(req, http::status::bad_request, "400 Bad Request: invalid URL escape\n");
  if (!path.starts_with('/')) path.insert(0, 1, '/');

  // One address per page: the index is always "/" (or its folder).
  if (path.ends_with("/index.html")) {
    // The folder as the client spelt it, but always a path on this host: a browser
    // takes a Location of "//name/" or "/\name/" for another host.
    std::string_view folder = raw_path.substr(0, raw_path.rfind('/') + 1);
    folder.remove_prefix(std::min(folder.find_first_not_of("/\\"), folder.size()));
    std::string location = "/" + std::string(folder);
    if (!query.empty()) {
      location += '?';
      location += query;
    }
    Response res = httpserver::MakeResponse(req, http::status::moved_permanently, "");
    res.erase(http::field::content_type);
    res.set(http::field::location, location);
    return res;
  }

  // The lookup is by name in the built-in table, so no path can reach anything else.
  std::string clean = CleanPath(path);
  std::string name = clean.substr(1);
  if (name.empty()) {
    name = "index.html";
  } else if (path.ends_with('/')) {
    name += "/index.html";
  }
  const StaticFile* file = Find(files, name);
  if (!file) return Plain(req, http::status::not_found, "404 page not found\n");

  const std::string_view data = file->data;
  const uint64_t size = data.size();
  const std::string_view type = ContentTypeFor(file->name, data);

  std::vector<ByteRange> ranges;
  RangeOutcome outcome = RangeOutcome::kWhole;
  auto range_header = req.find(http::field::range);
  // Nothing here carries a validator, so an If-Range condition never holds and the
  // whole file is the answer.
  if (range_header != req.end() && req.find(http::field::if_range) == req.end()) {
    outcome = ParseRange(range_header->value(), size, &ranges);
  }

  switch (outcome) {
    case RangeOutcome::kInvalid:
    case RangeOutcome::kNotSatisfied: {
      Response res = Plain(req, http::status::range_not_satisfiable,
                           outcome == RangeOutcome::kInvalid ? "invalid range\n" : "invalid range: failed to overlap\n");
      res.set(http::field::content_range, "bytes */" + std::to_string(size));
      return res;
    }
    case RangeOutcome::kWhole: {
      Response res = httpserver::MakeResponse(req, http::status::ok, std::string(data), type);
      res.set(http::field::accept_ranges, "bytes");
      return res;
    }
    case RangeOutcome::kRanges:
      break;
  }

  if (ranges.size() == 1) {
    const ByteRange& r = ranges.front();
    Response res = httpserver::MakeResponse(req, http::status::partial_content, std::string(data.substr(r.start, r.length)), type);
    res.set(http::field::accept_ranges, "bytes");
    res.set(http::field::content_range, ContentRange(r, size));
    return res;
  }

  const std::string boundary = NewBoundary();
  std::string body;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const ByteRange& r = ranges[i];
    if (i > 0) body += "\r\n";
    body += "--" + boundary + "\r\n";
    body += "Content-Range: " + ContentRange(r, size) + "\r\n";
    body += "Content-Type: " + std::string(type) + "\r\n\r\n";
    body += data.substr(r.start, r.length);
  }
  body += "\r\n--" + boundary + "--\r\n";
  Response res = httpserver::MakeResponse(req, http::status::partial_content, std::move(body),
                                          "multipart/byteranges; boundary=" + boundary);
  res.set(http::field::accept_ranges, "bytes");
  return res;
}

}  // namespace

Response ServeFile(const Request& req) { return ServeFile(req, StaticFiles()); }

Response ServeFile(const Request& req, std::span<const StaticFile> files) {
  Response res = Answer(req, files);
  SetNoCache(res);
  if (req.method() == http::verb::head) {
    // The headers of the GET answer, Content-Length included, without its body.
    uint64_t length = res.body().size();
    res.body().clear();
    res.content_length(length);
  }
  return res;
}

httpserver::Handler FileHandler() {
  return [](std::shared_ptr<httpserver::Exchange> ex) { ex->Respond(ServeFile(ex->CurrentRequest())); };
}

}  // namespace kiv::dashboard
