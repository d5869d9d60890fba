// The update HTTP client: one GET on a fresh connection per request, redirects followed
// here so that each hop is checked, the body handed over piece by piece. libcurl on
// Linux (httpclient.cpp), WinHTTP on Windows (httpclient_winhttp.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kiv::updater {

struct HttpHead {
  long status = 0;
  // The announced body length; -1 when none was announced or the body is compressed.
  int64_t length = -1;
};

struct HttpOptions {
  std::vector<std::string> headers;  // "Name: value"
  // Bounds the whole exchange, redirects included; zero means no bound.
  std::chrono::milliseconds overall{0};
  // A body that brings no byte for this long fails; zero means reads wait as long as it takes.
  std::chrono::seconds stall{0};
  // Limits of one request; tests shorten them.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds tls_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};
};

// The largest piece of a body handed to BodyFn: the client's receive buffer. Larger than
// libcurl's 16 KiB default, so that a package takes fewer reads, writes and hand-overs.
inline constexpr size_t kBodyPieceBytes = 512 * 1024;

// Told the final response's status and length once its header is complete; an error
// ends the request with that error.
using HeadFn = std::function<base::Result<void>(const HttpHead&)>;
// Given each piece of the body (at most kBodyPieceBytes); false stops reading without an error,
// an error ends the request with that error.
using BodyFn = std::function<base::Result<bool>(std::string_view)>;

struct HttpFailure {
  enum Phase {
    kRequest,   // no response: connection, TLS, header time limit, a refused redirect, cancellation
    kBody,      // the response began but its body could not be read to the end
    kCallback,  // HeadFn or BodyFn refused; `error` is theirs, as they gave it
  };
  Phase phase = kRequest;
  base::Error error;
};

// Requests in one chain at most: the first and four redirects.
inline constexpr int kMaxRequests = 5;

// The error of a redirect that may not be followed, or none. `hops` is the number of
// requests already made in the chain, `first_scheme` the scheme of its first request.
std::optional<base::Error> CheckRedirect(int hops, std::string_view first_scheme, std::string_view location);

// One request of a chain: how it ended, and the redirect to follow when it was one.
struct OneResult {
  std::expected<void, HttpFailure> result;
  std::string next;  // the redirect to follow, when set
};
using RequestFn = std::function<OneResult(const std::string& url, std::chrono::steady_clock::time_point overall_end)>;

// The chain of requests both clients make for one GET: `one` for each, every redirect
// checked by CheckRedirect before it is followed, all within `opts.overall`.
std::expected<void, HttpFailure> FollowRedirects(const std::string& url, const HttpOptions& opts, const RequestFn& one);

// localhost, its subdomains, 127.0.0.0/8 and ::1 (brackets allowed).
bool IsLoopbackHost(std::string_view host);

// The proxy a request to `host` over `scheme` goes through, as the environment gives it
// (HTTPS_PROXY or HTTP_PROXY, upper case first), or none: no proxy set, a loopback host,
// or a host NO_PROXY names (itself or a parent domain; "*" names all).
std::optional<std::string> ProxyFor(std::string_view scheme, std::string_view host);

// GET `url`. Proxies come from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (or their lower-case
// forms), loopback hosts excepted; gzip is asked for and unpacked; certificates are
// verified against the system's store. `stop` aborts a transfer at once.
std::expected<void, HttpFailure> HttpGet(const std::string& url, std::stop_token stop, const HttpOptions& opts,
                                         const HeadFn& on_head, const BodyFn& on_body);

}  // namespace kiv::updater
