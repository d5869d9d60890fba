// The parts of the update HTTP client that do not depend on the HTTP library: which
// redirects may be followed and the loop that follows them, and which proxy a request
// goes through.
#include <cstdlib>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/strings.h"
#include "updater/httpclient.h"

namespace kiv::updater {

namespace {

using base::AsciiLower;

const char* EnvEither(const char* upper, const char* lower_name) {
  const char* v = std::getenv(upper);
  if (v == nullptr || *v == '\0') v = std::getenv(lower_name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

std::string BareHost(std::string_view host) {
  std::string h = AsciiLower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

// NO_PROXY as curl reads it: names separated by commas (blanks around them ignored), each
// matching that host and its subdomains, a leading dot allowed; "*" alone matches all.
bool NoProxyMatches(std::string_view list, const std::string& host) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = base::Trim(list.substr(0, comma), " \t");
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item == "*") return true;
    while (item.starts_with('.')) item.remove_prefix(1);
    std::string name = BareHost(item);
    if (name.empty()) continue;
    if (host == name || (host.size() > name.size() && host.ends_with(name) &&
                         host[host.size() - name.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  std::string h = BareHost(host);
  return h == "localhost" || h.ends_with(".localhost") || h.starts_with("127.") || h == "::1";
}

std::optional<std::string> ProxyFor(std::string_view scheme, std::string_view host) {
  const bool https = AsciiLower(scheme) == "https";
  const char* proxy = https ? EnvEither("HTTPS_PROXY", "https_proxy") : EnvEither("HTTP_PROXY", "http_proxy");
  // Local addresses never go through a proxy, as browsers and most clients do.
  if (proxy == nullptr || IsLoopbackHost(host)) return std::nullopt;
  if (const char* no = EnvEither("NO_PROXY", "no_proxy"); no != nullptr && NoProxyMatches(no, BareHost(host))) {
    return std::nullopt;
  }
  return std::string(proxy);
}

std::optional<base::Error> CheckRedirect(int hops, std::string_view first_scheme, std::string_view location) {
  if (hops >= kMaxRequests) return base::Error("重定向次数过多（超过 " + std::to_string(kMaxRequests) + " 跳）");
  auto u = boost::urls::parse_uri(location);
  std::string scheme = u ? AsciiLower(u->scheme()) : std::string();
  if (scheme != "http" && scheme != "https") return base::Error("重定向到不支持的协议：" + scheme);
  if (AsciiLower(first_scheme) == "https" && scheme != "https") return base::Error("禁止从 https 降级到 " + scheme);
  if (u->has_userinfo()) return base::Error("重定向地址不允许携带凭据");
  return std::nullopt;
}

std::expected<void, HttpFailure> FollowRedirects(const std::string& url, const HttpOptions& opts, const RequestFn& one) {
  auto first = boost::urls::parse_uri(url);
  std::string first_scheme = first ? std::string(first->scheme()) : std::string();
  std::chrono::steady_clock::time_point end{};
  if (opts.overall.count() > 0) end = std::chrono::steady_clock::now() + opts.overall;
  std::string current = url;
  for (int hops = 1;; ++hops) {
    OneResult r = one(current, end);
    if (!r.result) return r.result;
    if (r.next.empty()) return {};
    if (auto refused = CheckRedirect(hops, first_scheme, r.next)) {
      return std::unexpected(HttpFailure{HttpFailure::kRequest, *refused});
    }
    current = std::move(r.next);
  }
}

}  // namespace kiv::updater
