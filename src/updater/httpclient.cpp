/*
 * Performs a GET with libcurl, one easy handle and one multi handle per request, driven by a loop
 * on the caller's thread. OnHeader reads the response lines into an Exchange and passes the final
 * head on; OnBody then forwards the body or drops a redirect's. Both run inside
 * curl_multi_perform, so the caller's callbacks need no locking against the calling thread.
 * RequestOnce turns what the Exchange and libcurl report into a result or the next address, and
 * FollowRedirects decides whether that address is requested.
 */
#include "updater/httpclient.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/strings.h"

namespace kiv::updater {

namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Runs the process-wide setup once, before the first handle is made, even when several threads
// start requests together.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using base::AsciiLower;

// Blanks around a header line, its name and its value, and the line's end.
std::string_view Trim(std::string_view s) { return base::TrimRight(base::TrimLeft(s, base::kBlanks), " \t\r\n"); }

// One request's state, shared with libcurl's callbacks.
struct Exchange {
  // Borrowed from RequestOnce's arguments, which outlive the transfer.
  const HeadFn* on_head = nullptr;
  const BodyFn* on_body = nullptr;
  CURL* easy = nullptr;

  int64_t content_length = -1;
  bool encoded = false;
  bool has_location = false;
  // Set at the end of the final header block, a redirect's included; from then on the TLS and
  // header limits no longer apply.
  bool header_done = false;
  bool redirect = false;  // the body is a redirect's and is thrown away
  // Opens the way for body pieces, and decides whether a later failure counts as kBody or
  // kRequest.
  bool delivered_head = false;
  bool stopped = false;  // the body callback asked to stop reading
  std::optional<base::Error> callback_error;
};

bool IsRedirectStatus(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Called by libcurl for each header line, the status line and the closing blank line included.
// Returning `len` goes on; any other count makes libcurl abort the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new header block (after an interim 1xx answer, too).
    ex->content_length = -1;
    ex->encoded = false;
    ex->has_location = false;
    return len;
  }
  std::string_view t = Trim(line);
  if (t.empty()) {
    long status = 0;
    curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
    // An interim answer such as 100 is followed by another header block, so nothing is final yet.
    if (status >= 100 && status < 200) return len;
    ex->header_done = true;
    // A 302 without a Location cannot be followed and goes to the caller as a final response.
    if (IsRedirectStatus(status) && ex->has_location) {
      ex->redirect = true;
      return len;
    }
    ex->delivered_head = true;
    // Content-Length counts compressed bytes while the body arrives unpacked, so for an encoded
    // body the length is given as unknown.
    HttpHead head{status, ex->encoded ? -1 : ex->content_length};
    if (auto r = (*ex->on_head)(head); !r) {
      ex->callback_error = r.error();
      return 0;
    }
    return len;
  }
  auto colon = t.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name = AsciiLower(Trim(t.substr(0, colon)));
  std::string_view value = Trim(t.substr(colon + 1));
  if (name == "content-length") {
    int64_t v = 0;
    bool ok = !value.empty();
    for (char c : value) {
      // The bound keeps v * 10 + 9 within int64_t. "42" gives 4, then 42; "42x", an empty value or
      // a number too large gives -1.
      if (c < '0' || c > '9' || v > (INT64_MAX - 9) / 10) {
        ok = false;
        break;
      }
      v = v * 10 + (c - '0');
    }
    ex->content_length = ok ? v : -1;
  } else if (name == "content-encoding") {
    ex->encoded = !value.empty() && AsciiLower(value) != "identity";
  } else if (name == "location") {
    ex->has_location = !value.empty();
  }
  return len;
}

// Returning 0 for a piece makes libcurl abort with a write error. `callback_error` and `stopped`
// record why, so that RequestOnce can tell a refusal from a wanted stop.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (ex->redirect || !ex->delivered_head) return len;
  auto r = (*ex->on_body)(std::string_view(data, len));
  if (!r) {
    ex->callback_error = r.error();
    return 0;
  }
  if (!*r) {
    ex->stopped = true;
    return 0;
  }
  return len;
}

void SetProxy(CURL* h, const boost::urls::url_view& u) {
  // An empty proxy keeps libcurl from reading the environment on its own.
  auto proxy = ProxyFor(u.scheme(), u.host());
  // libcurl copies the string, so `proxy` may go when this function returns.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
}

OneResult RequestOnce(const std::string& url, std::stop_token stop, const HttpOptions& opts,
                      std::chrono::steady_clock::time_point overall_end, const HeadFn& on_head, const BodyFn& on_body) {
  auto fail = [](HttpFailure::Phase p, std::string text) {
    return OneResult{std::unexpected(HttpFailure{p, base::Error(std::move(text))}), {}};
  };
  // `parsed` is a view into `url` and is read again below for the proxy and the scheme.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail(HttpFailure::kRequest, parsed.error().message());

  Easy easy(curl_easy_init());
  Multi multi(curl_multi_init());
  if (!easy || !multi) return fail(HttpFailure::kRequest, "无法创建 HTTP 请求");
  CURL* h = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Exchange ex;
  ex.on_head = &on_head;
  ex.on_body = &on_body;
  ex.easy = h;

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for timeouts, which is unsuited to a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kBodyPieceBytes));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  if (opts.stall.count() > 0) {
    // Fails the transfer once it stays below 1 byte per second for `stall` seconds.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(opts.stall.count()));
  }
  SetProxy(h, *parsed);
  Slist headers;
  for (const auto& line : opts.headers) {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (l == nullptr) return fail(HttpFailure::kRequest, "无法创建 HTTP 请求");
    // The new list contains the old one, so ownership is let go first; reset alone would free
    // nodes still in use. On a failed append the old list stays owned and is freed on return.
    headers.release();
    headers.reset(l);
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  curl_multi_add_handle(multi.get(), h);
  // The easy handle has to leave the multi handle before either is cleaned up. Locals go in
  // reverse order: first `wake`, whose destructor waits for a callback running on another thread,
  // then this, then the handles.
  struct Detach {
    CURLM* m;
    CURL* e;
    ~Detach() { curl_multi_remove_handle(m, e); }
  } detach{multi.get(), h};
  // Wakes the wait below the moment the caller cancels.
  std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });

  const bool https = AsciiLower(parsed->scheme()) == "https";
  const auto start = std::chrono::steady_clock::now();
  // FollowRedirects passes a default time_point when there is no overall limit.
  const bool bounded = overall_end != std::chrono::steady_clock::time_point{};
  int running = 1;
  std::optional<std::string> aborted;
  while (true) {
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) return fail(HttpFailure::kRequest, curl_multi_strerror(mc));
    // Checked before the limits, so a transfer that ended in this pass keeps its own outcome even
    // if the time has just run out.
    if (running == 0) break;
    auto now = std::chrono::steady_clock::now();
    if (stop.stop_requested()) {
      aborted = "请求已取消";
    } else if (bounded && now >= overall_end) {
      aborted = "请求超时";
    } else if (!ex.header_done) {
      // These times count from the start of the transfer and stay 0 until the step is reached.
      // With a connection made after 120 ms and a 15 s TLS limit, an unfinished handshake is
      // aborted about 15.12 s after the start.
      curl_off_t connect_us = 0, tls_us = 0, sent_us = 0;
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_us);
      curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &tls_us);
      curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &sent_us);
      auto since = [&](curl_off_t us) { return now - (start + std::chrono::microseconds(us)); };
      if (https && connect_us > 0 && tls_us == 0 && since(connect_us) > opts.tls_timeout) {
        aborted = "TLS 握手超时";
      } else if (sent_us > 0 && since(sent_us) > opts.header_timeout) {
        aborted = "等待响应头超时";
      }
    }
    if (aborted) break;
    // The longest sleep between two looks at the limits; socket activity or a cancellation ends it
    // sooner.
    int wait_ms = 200;
    if (bounded) {
      // The cast rounds down, so 0.4 ms left would become 0 and the loop would spin; adding 1
      // makes it wait 1 ms.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(overall_end - now).count() + 1;
      if (left < wait_ms) wait_ms = static_cast<int>(left);
    }
    mc = curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) return fail(HttpFailure::kRequest, curl_multi_strerror(mc));
  }
  if (aborted) return fail(ex.delivered_head ? HttpFailure::kBody : HttpFailure::kRequest, *aborted);

  CURLcode code = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
  }
  // Looked at before `code`, since libcurl itself knows only that a callback aborted the transfer,
  // for a refusal and a wanted stop alike.
  if (ex.callback_error) return {std::unexpected(HttpFailure{HttpFailure::kCallback, *ex.callback_error}), {}};
  if (ex.stopped) return {{}, {}};
  if (code != CURLE_OK) {
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
    return fail(ex.delivered_head ? HttpFailure::kBody : HttpFailure::kRequest, text);
  }
  if (ex.redirect) {
    char* next = nullptr;
    // The address is resolved against the current URL, so a relative Location works. The string
    // belongs to the easy handle and is copied before that goes.
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
    if (next != nullptr) return {{}, std::string(next)};
  }
  if (!ex.delivered_head) return fail(HttpFailure::kRequest, "没有收到响应");
  return {{}, {}};
}

}  // namespace

std::expected<void, HttpFailure> HttpGet(const std::string& url, std::stop_token stop, const HttpOptions& opts,
                                         const HeadFn& on_head, const BodyFn& on_body) {
  GlobalInit();
  return FollowRedirects(url, opts, [&](const std::string& current, std::chrono::steady_clock::time_point end) {
    return RequestOnce(current, stop, opts, end, on_head, on_body);
  });
}

}  // namespace kiv::updater
