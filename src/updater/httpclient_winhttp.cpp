// The update HTTP client on Windows, on WinHTTP rather than libcurl with Schannel: it is
// part of every Windows since 7, so the build needs no library of its own for it, and
// it uses the system's certificate store and TLS as the rest of the desktop does.
//
// WinHTTP runs asynchronously here and the calling thread waits for each step, so that
// the time limits, the overall bound and cancellation end a request at once: a blocked
// synchronous call is not reliably woken by closing its handle.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/strings.h"
#include "updater/httpclient.h"

namespace kiv::updater {

namespace {

using Clock = std::chrono::steady_clock;
using base::AsciiLower;

constexpr DWORD kSocketTimedOut = 10060;  // WSAETIMEDOUT

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string winhttpText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "操作超时";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "无法解析主机名";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "无法连接服务器";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "连接被重置或中断";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "TLS 安全连接失败（证书无效或不受信任）";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "服务器响应无效";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "请求已取消";
    default:
      break;
  }
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) text = std::string(base::TrimRight(narrow(std::wstring_view(buf, n)), " \t\r\n."));
  if (buf != nullptr) LocalFree(buf);
  if (text.empty()) return "WinHTTP 错误 " + std::to_string(code);
  return text + "（" + std::to_string(code) + "）";
}

struct InternetDeleter {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetDeleter>;

// What WinHTTP's callbacks tell the waiting thread. Shared with WinHTTP until the request
// handle reports its closing: a callback may still arrive after the request ended here.
struct Exchange {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  Clock::time_point connected_at{};  // none until the connection is up
  bool sent = false;
  bool headers = false;
  std::optional<DWORD> available;  // bytes ready to be read, or 0 at the body's end
  std::optional<DWORD> read;       // bytes of the last completed read
  std::optional<DWORD> error;
  DWORD secure_flags = 0;
  std::vector<char> buffer = std::vector<char>(kBodyPieceBytes);
  std::shared_ptr<Exchange> self;  // WinHTTP's reference, dropped when the handle closes
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* ex = reinterpret_cast<Exchange*>(context);
  if (ex == nullptr) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    std::shared_ptr<Exchange> last;
    std::lock_guard lock(ex->mu);
    last = std::move(ex->self);
    return;  // the lock is released before `last`, and the exchange may go with it
  }
  {
    std::lock_guard lock(ex->mu);
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
        ex->connected_at = Clock::now();
        break;
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        ex->sent = true;
        break;
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        ex->headers = true;
        break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        ex->available = *static_cast<DWORD*>(info);
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        ex->read = length;
        break;
      case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        if (info != nullptr) ex->secure_flags = *static_cast<DWORD*>(info);
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        ex->error = static_cast<DWORD>(static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError);
        break;
      default:
        return;
    }
  }
  ex->cv.notify_all();
}

bool IsRedirectStatus(DWORD s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

std::optional<std::wstring> queryHeader(HINTERNET h, DWORD what) {
  DWORD size = 0;
  WinHttpQueryHeaders(h, what, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring v(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(h, what, WINHTTP_HEADER_NAME_BY_INDEX, v.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  v.resize(size / sizeof(wchar_t));
  return v;
}

int64_t parseLength(const std::optional<std::wstring>& v) {
  if (!v) return -1;
  std::string s(base::Trim(narrow(*v), " \t"));
  if (s.empty()) return -1;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The proxy as WinHTTP names it ("host:port"), from a proxy URL such as
// "http://user:secret@proxy:3128"; WinHTTP reads a scheme in front as the host.
struct ProxySetting {
  std::wstring server;
  std::wstring user, password;
};

std::optional<ProxySetting> proxySetting(const std::string& proxy) {
  std::string text = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
  auto u = boost::urls::parse_uri(text);
  if (!u || u->host().empty()) return std::nullopt;
  ProxySetting p;
  std::string port = u->has_port() ? std::string(u->port()) : (AsciiLower(u->scheme()) == "https" ? "443" : "80");
  p.server = widen(std::string(u->encoded_host()) + ":" + port);
  if (u->has_userinfo()) {
    p.user = widen(u->user());
    p.password = widen(u->password());
  }
  return p;
}

class Attempt {
 public:
  Attempt(std::stop_token stop, const HttpOptions& opts, Clock::time_point overall_end)
      : stop_(std::move(stop)), opts_(opts), overall_end_(overall_end) {}

  OneResult run(const std::string& url, const HeadFn& on_head, const BodyFn& on_body);

 private:
  enum class Step { kSend, kHeaders, kAvailable, kRead };
  // Waits for the step started last; an error names the phase and the text.
  std::optional<HttpFailure> wait(Step step);
  HttpFailure failure(HttpFailure::Phase phase, std::string text) const {
    return HttpFailure{phase, base::Error(std::move(text))};
  }

  std::stop_token stop_;
  const HttpOptions& opts_;
  Clock::time_point overall_end_;
  Clock::time_point start_;
  Clock::time_point sent_at_;
  bool https_ = false;
  bool delivered_head_ = false;
  std::shared_ptr<Exchange> ex_;
};

std::optional<HttpFailure> Attempt::wait(Step step) {
  const HttpFailure::Phase late = delivered_head_ ? HttpFailure::kBody : HttpFailure::kRequest;
  std::unique_lock lock(ex_->mu);
  Clock::time_point read_start = Clock::now();
  while (true) {
    if (ex_->error) {
      const DWORD code = *ex_->error;
      // Wine reports a socket's time-out as the socket error.
      if (code == ERROR_WINHTTP_TIMEOUT || code == kSocketTimedOut) {
        // WinHTTP's own limits are set like ours; name the one that ran out.
        const bool connected = ex_->connected_at != Clock::time_point{};
        if (step == Step::kSend && !connected) return failure(late, "连接服务器超时");
        if (step == Step::kSend && https_) return failure(late, "TLS 握手超时");
        if (step == Step::kHeaders) return failure(late, "等待响应头超时");
        if (step == Step::kAvailable || step == Step::kRead) {
          return failure(late, "接收数据停滞超过 " + std::to_string(opts_.stall.count()) + " 秒");
        }
      }
      if (code == ERROR_WINHTTP_SECURE_FAILURE && ex_->secure_flags != 0) {
        char flags[16];
        std::snprintf(flags, sizeof flags, "%lx", static_cast<unsigned long>(ex_->secure_flags));
        return failure(late, winhttpText(code) + "，标志 0x" + flags);
      }
      return failure(late, winhttpText(code));
    }
    bool done = (step == Step::kSend && ex_->sent) || (step == Step::kHeaders && ex_->headers) ||
                (step == Step::kAvailable && ex_->available.has_value()) ||
                (step == Step::kRead && ex_->read.has_value());
    if (done) return std::nullopt;
    const auto now = Clock::now();
    if (ex_->cancelled || stop_.stop_requested()) return failure(late, "请求已取消");
    if (overall_end_ != Clock::time_point{} && now >= overall_end_) return failure(late, "请求超时");
    Clock::time_point limit = Clock::time_point::max();
    std::string limit_text;
    auto bound = [&](Clock::time_point at, std::string text) {
      if (at < limit) {
        limit = at;
        limit_text = std::move(text);
      }
    };
    if (step == Step::kSend) {
      if (ex_->connected_at == Clock::time_point{}) {
        bound(start_ + opts_.connect_timeout, "连接服务器超时");
      } else if (https_) {
        bound(ex_->connected_at + opts_.tls_timeout, "TLS 握手超时");
      }
    } else if (step == Step::kHeaders) {
      bound(sent_at_ + opts_.header_timeout, "等待响应头超时");
    } else if (opts_.stall.count() > 0) {
      bound(read_start + opts_.stall, "接收数据停滞超过 " + std::to_string(opts_.stall.count()) + " 秒");
    }
    if (now >= limit) return failure(late, limit_text);
    if (overall_end_ != Clock::time_point{} && overall_end_ < limit) limit = overall_end_;
    if (limit == Clock::time_point::max()) {
      ex_->cv.wait(lock);
    } else {
      ex_->cv.wait_until(lock, limit);
    }
  }
}

OneResult Attempt::run(const std::string& url, const HeadFn& on_head, const BodyFn& on_body) {
  auto fail = [](HttpFailure f) { return OneResult{std::unexpected(std::move(f)), {}}; };
  auto failText = [&](HttpFailure::Phase p, std::string text) { return fail(failure(p, std::move(text))); };
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return failText(HttpFailure::kRequest, parsed.error().message());
  const std::string scheme = AsciiLower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return failText(HttpFailure::kRequest, "不支持的协议：" + scheme);
  https_ = scheme == "https";
  std::string host(parsed->host());
  if (parsed->host_type() == boost::urls::host_type::ipv6) host = host.substr(1, host.size() - 2);
  const INTERNET_PORT port = parsed->has_port() ? static_cast<INTERNET_PORT>(parsed->port_number())
                                                : (https_ ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
  std::string target(parsed->encoded_target());
  if (target.empty() || target.front() != '/') target = "/" + target;

  const auto proxy_url = ProxyFor(parsed->scheme(), parsed->host());
  std::optional<ProxySetting> proxy;
  if (proxy_url) {
    proxy = proxySetting(*proxy_url);
    if (!proxy) return failText(HttpFailure::kRequest, "代理地址无法解析：" + *proxy_url);
  }
  auto lastError = [&](std::string_view what) {
    return failText(HttpFailure::kRequest, std::string(what) + "：" + winhttpText(GetLastError()));
  };

  // A session of its own per request: nothing is shared with or kept for another one.
  Internet session(WinHttpOpen(nullptr, proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
                               proxy ? proxy->server.c_str() : WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                               WINHTTP_FLAG_ASYNC));
  if (!session) return lastError("无法创建 HTTP 会话");
  {
    // Older systems enable only TLS 1.0 by default; where TLS 1.3 is unknown, 1.2 alone.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }
  }
  // Where WinHTTP cannot unpack gzip (before Windows 8.1) it is not asked for.
  DWORD decompression = WINHTTP_DECOMPRESSION_FLAG_GZIP;
  WinHttpSetOption(session.get(), WINHTTP_OPTION_DECOMPRESSION, &decompression, sizeof decompression);

  auto ms = [](auto d) { return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
  // WinHTTP's own limits back up the ones kept here, so that nothing it still does for a
  // request given up waits forever. Wine fixes a socket's receive limit when it
  // connects, so that one covers the header and each read of the body.
  const auto receive = std::max<std::chrono::milliseconds>(opts_.header_timeout, opts_.stall);
  if (!WinHttpSetTimeouts(session.get(), ms(opts_.connect_timeout), ms(opts_.connect_timeout), ms(opts_.tls_timeout),
                          ms(receive))) {
    return lastError("无法设置 HTTP 超时");
  }

  Internet connect(WinHttpConnect(session.get(), widen(host).c_str(), port, 0));
  if (!connect) return lastError("无法创建 HTTP 连接");
  Internet request(WinHttpOpenRequest(connect.get(), L"GET", widen(target).c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, https_ ? WINHTTP_FLAG_SECURE : 0));
  if (!request) return lastError("无法创建 HTTP 请求");
  HINTERNET h = request.get();

  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  DWORD no_keep_alive = WINHTTP_DISABLE_KEEP_ALIVE;
  WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &no_keep_alive, sizeof no_keep_alive);
  DWORD header_ms = ms(opts_.header_timeout);
  WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &header_ms, sizeof header_ms);
  if (proxy && !proxy->user.empty()) {
    WinHttpSetOption(h, WINHTTP_OPTION_PROXY_USERNAME, proxy->user.data(), static_cast<DWORD>(proxy->user.size()));
    WinHttpSetOption(h, WINHTTP_OPTION_PROXY_PASSWORD, proxy->password.data(),
                     static_cast<DWORD>(proxy->password.size()));
  }
  for (const auto& line : opts_.headers) {
    std::wstring w = widen(line);
    if (!WinHttpAddRequestHeaders(h, w.c_str(), static_cast<DWORD>(w.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      return lastError("无法设置请求头");
    }
  }

  ex_ = std::make_shared<Exchange>();
  ex_->self = ex_;
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(ex_.get());
  if (!WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) ||
      WinHttpSetStatusCallback(h, onStatus, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) ==
          WINHTTP_INVALID_STATUS_CALLBACK) {
    ex_->self.reset();
    return lastError("无法设置 HTTP 回调");
  }
  // From here the handle's closing drops WinHTTP's reference to the exchange. Closing it
  // also ends whatever WinHTTP still does for the request.
  std::stop_callback wake(stop_, [ex = ex_] {
    {
      std::lock_guard lock(ex->mu);
      ex->cancelled = true;
    }
    ex->cv.notify_all();
  });

  start_ = Clock::now();
  if (!WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, context)) {
    return lastError("发送请求失败");
  }
  if (auto f = wait(Step::kSend)) return fail(*f);
  sent_at_ = Clock::now();
  if (!WinHttpReceiveResponse(h, nullptr)) return lastError("接收响应失败");
  if (auto f = wait(Step::kHeaders)) return fail(*f);

  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return lastError("读取响应状态失败");
  }
  if (IsRedirectStatus(status)) {
    if (auto location = queryHeader(h, WINHTTP_QUERY_LOCATION); location && !location->empty()) {
      // A relative Location is read against the address that answered.
      const std::string text = narrow(*location);
      boost::urls::url next;
      auto ref = boost::urls::parse_uri_reference(text);
      if (!ref || !boost::urls::resolve(*parsed, *ref, next)) {
        return failText(HttpFailure::kRequest, "重定向地址无法解析：" + text);
      }
      return {{}, std::string(next.buffer())};
    }
  }
  const auto encoding = queryHeader(h, WINHTTP_QUERY_CONTENT_ENCODING);
  const bool encoded = encoding && !encoding->empty() && AsciiLower(narrow(*encoding)) != "identity";
  const int64_t length = parseLength(queryHeader(h, WINHTTP_QUERY_CONTENT_LENGTH));
  delivered_head_ = true;
  if (auto r = on_head(HttpHead{static_cast<long>(status), encoded ? -1 : length}); !r) {
    return fail(HttpFailure{HttpFailure::kCallback, r.error()});
  }

  // Each read waits at most the stall bound; none means as long as it takes.
  DWORD read_ms = opts_.stall.count() > 0 ? static_cast<DWORD>(ms(opts_.stall)) : 0;
  WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_TIMEOUT, &read_ms, sizeof read_ms);
  int64_t received = 0;
  while (true) {
    // Asking what has arrived first, then reading just that, keeps a read from waiting
    // for a full buffer (Wine's WinHTTP does, on the calling thread).
    {
      std::lock_guard lock(ex_->mu);
      ex_->available.reset();
      ex_->read.reset();
    }
    if (!WinHttpQueryDataAvailable(h, nullptr)) {
      return failText(HttpFailure::kBody, "读取响应失败：" + winhttpText(GetLastError()));
    }
    if (auto f = wait(Step::kAvailable)) return fail(*f);
    DWORD want = 0;
    {
      std::lock_guard lock(ex_->mu);
      want = std::min<DWORD>(*ex_->available, static_cast<DWORD>(ex_->buffer.size()));
    }
    if (want == 0) break;
    if (!WinHttpReadData(h, ex_->buffer.data(), want, nullptr)) {
      return failText(HttpFailure::kBody, "读取响应失败：" + winhttpText(GetLastError()));
    }
    if (auto f = wait(Step::kRead)) return fail(*f);
    DWORD n = 0;
    {
      std::lock_guard lock(ex_->mu);
      n = *ex_->read;
    }
    if (n == 0) break;
    received += n;
    auto r = on_body(std::string_view(ex_->buffer.data(), n));
    if (!r) return fail(HttpFailure{HttpFailure::kCallback, r.error()});
    if (!*r) return {{}, {}};
  }
  // WinHTTP ends a body cut short by the server as if it were complete.
  if (!encoded && length >= 0 && received < length) {
    return failText(HttpFailure::kBody, "连接在正文结束前断开（收到 " + std::to_string(received) + " 字节，应为 " +
                                            std::to_string(length) + " 字节）");
  }
  return {{}, {}};
}

}  // namespace

std::expected<void, HttpFailure> HttpGet(const std::string& url, std::stop_token stop, const HttpOptions& opts,
                                         const HeadFn& on_head, const BodyFn& on_body) {
  return FollowRedirects(url, opts, [&](const std::string& current, Clock::time_point end) {
    return Attempt(stop, opts, end).run(current, on_head, on_body);
  });
}

}  // namespace kiv::updater
