/*
 * Turns the byte stream of a NATS connection, cut at arbitrary places, into handler calls. Feed
 * alternates between two states: it collects a control line for ParseLine, and after a MSG or HMSG
 * line it counts payload bytes until FinishMsg hands the message over and returns to lines.
 * Handlers run inside Feed, in the order of the input. Every protocol error goes through fail and
 * sticks until Reset. ParseInfo stands apart from that machine and decodes the JSON of an INFO
 * line.
 */
#include "nats/parser.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <boost/json/value.hpp>

#include "base/json.h"

namespace kiv::nats {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Splits at runs of blanks; false when there are more than `max` fields.
bool SplitFields(std::string_view s, std::string_view* out, size_t max, size_t& n) {
  n = 0;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i == s.size()) break;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (n == max) return false;
    out[n++] = s.substr(start, i - start);
  }
  return true;
}

// The whole field must be one number: "12x" stops early and fails the end check, and a value too
// large for T fails through ec.
template <typename T>
bool ParseNumber(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool OpIs(std::string_view op, std::string_view want) { return base::json::KeyEquals(op, want); }

}  // namespace

base::Result<ServerInfo> ParseInfo(std::string_view json) {
  auto v = base::json::Parse(json);
  if (!v) return base::Fail(base::Wrap("INFO 无效：", v.error()));
  if (!v->is_object()) return base::Fail("INFO 无效：不是 JSON 对象");
  ServerInfo info;
  const base::json::Field fields[] = {
      {"server_id", [&](const boost::json::value& x) { return base::json::ReadString(x, "server_id", info.server_id); }},
      {"server_name",
       [&](const boost::json::value& x) { return base::json::ReadString(x, "server_name", info.server_name); }},
      {"version", [&](const boost::json::value& x) { return base::json::ReadString(x, "version", info.version); }},
      {"headers", [&](const boost::json::value& x) { return base::json::ReadBool(x, "headers", info.headers); }},
      {"auth_required",
       [&](const boost::json::value& x) { return base::json::ReadBool(x, "auth_required", info.auth_required); }},
      {"tls_required",
       [&](const boost::json::value& x) { return base::json::ReadBool(x, "tls_required", info.tls_required); }},
      {"max_payload",
       [&](const boost::json::value& x) { return base::json::ReadInt64(x, "max_payload", info.max_payload); }},
      {"connect_urls",
       [&](const boost::json::value& x) -> base::Result<void> {
         // A null list counts as no list and leaves connect_urls as it is.
         if (x.is_null()) return {};
         if (!x.is_array()) return base::Fail("connect_urls 不是数组");
         info.connect_urls.clear();
         for (const auto& u : x.get_array()) {
           if (!u.is_string()) return base::Fail("connect_urls 的元素不是字符串");
           info.connect_urls.emplace_back(u.get_string().data(), u.get_string().size());
         }
         return {};
       }},
  };
  if (auto r = base::json::DecodeObject(*v, fields); !r) return base::Fail(base::Wrap("INFO 无效：", r.error()));
  if (info.max_payload <= 0) return base::Fail("INFO 无效：max_payload 必须为正数");
  return info;
}

base::Result<void> ParseHeaders(std::string_view block, Msg& msg) {
  static constexpr std::string_view kVersion = "NATS/1.0";
  if (!block.starts_with(kVersion)) return base::Fail("消息头无效：缺少 NATS/1.0");
  // This check also guarantees that both searches for CRLF below find one, so neither eol nor next
  // can be npos.
  if (!block.ends_with("\r\n\r\n")) return base::Fail("消息头无效：没有以空行结束");
  size_t eol = block.find("\r\n");
  std::string_view status_line = block.substr(kVersion.size(), eol - kVersion.size());
  // Without a blank after the version, "NATS/1.01" would pass as version 1.0 with a status.
  if (!status_line.empty() && !IsSpace(status_line.front())) return base::Fail("消息头无效：版本行无效");
  status_line = Trim(status_line);
  // Old values go only once the version line is accepted; a failure further down leaves msg partly
  // filled.
  msg.status = 0;
  msg.description.clear();
  msg.headers.clear();
  if (!status_line.empty()) {
    size_t end = 0;
    while (end < status_line.size() && !IsSpace(status_line[end])) ++end;
    std::string_view code = status_line.substr(0, end);
    // Three digits, 100 to 999, as in HTTP.
    if (code.size() != 3 || code[0] == '0' ||
        !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return base::Fail("消息头无效：状态码无效");
    // The result needs no check, as three digits fit an int.
    ParseNumber(code, msg.status);
    msg.description = std::string(Trim(status_line.substr(end)));
  }
  size_t pos = eol + 2;
  for (;;) {
    size_t next = block.find("\r\n", pos);
    std::string_view line = block.substr(pos, next - pos);
    pos = next + 2;
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return base::Fail("消息头无效：缺少名称或冒号");
    std::string_view name = line.substr(0, colon);
    if (std::any_of(name.begin(), name.end(), IsSpace)) return base::Fail("消息头无效：名称含空白");
    // Only the first colon splits, so "A: b:c" gives the value "b:c". Repeated names are kept as
    // separate entries in their order.
    msg.headers.push_back(Header{std::string(name), std::string(Trim(line.substr(colon + 1)))});
  }
  // The loop stops at the first empty line, so a block with an earlier one leaves bytes behind and
  // is refused.
  if (pos != block.size()) return base::Fail("消息头无效：空行之后还有内容");
  return {};
}

// Keeps the text as well as the state, so that later Feed calls repeat the same error without
// looking at their input.
base::Result<void> Parser::fail(std::string text) {
  state_ = State::kFailed;
  error_ = "NATS 协议错误：" + text;
  return base::Fail(error_);
}

// Drops a half-read line or message along with any error. max_payload_ keeps its value.
void Parser::Reset() {
  state_ = State::kLine;
  line_.clear();
  error_.clear();
  msg_ = Msg{};
  header_block_.clear();
  got_ = header_len_ = total_len_ = 0;
}

base::Result<void> Parser::Feed(std::string_view data) {
  if (state_ == State::kFailed) return base::Fail(error_);
  size_t i = 0;
  while (i < data.size()) {
    if (state_ == State::kLine) {
      size_t nl = data.find('\n', i);
      size_t avail = (nl == std::string_view::npos ? data.size() : nl) - i;
      // The line without its '\n' may hold a '\r' beyond the bound.
      if (line_.size() + avail > kMaxControlLine + 1) return fail("控制行过长");
      if (nl == std::string_view::npos) {
        // The start of an unfinished line waits here for the next call, and counts towards the
        // length limit then.
        line_.append(data.substr(i));
        break;
      }
      std::string_view line;
      if (line_.empty()) {
        // A line that lies wholly in this chunk is parsed in place, without a copy.
        line = data.substr(i, avail);
      } else {
        line_.append(data.substr(i, avail));
        line = line_;
      }
      i = nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      auto r = ParseLine(line);
      // Cleared only after ParseLine, because line may be a view of line_.
      line_.clear();
      if (!r) return r;
      if (state_ == State::kFailed) return base::Fail(error_);
    } else {
      // The chunk ends at the latest with this message's CRLF, so bytes of the next control line
      // stay in data. With total_len_ 5 and got_ 3, at most 4 bytes are taken.
      std::string_view chunk = data.substr(i, std::min(total_len_ + 2 - got_, data.size() - i));
      i += chunk.size();
      while (!chunk.empty()) {
        size_t take = 1;
        // got_ runs through headers, data and CRLF as one count. With header_len_ 12 and
        // total_len_ 17, bytes 0 to 11 are headers, 12 to 16 data, 17 must be '\r' and 18 '\n'; at
        // 19 the message is complete.
        if (got_ < header_len_) {
          take = std::min(header_len_ - got_, chunk.size());
          header_block_.append(chunk.substr(0, take));
        } else if (got_ < total_len_) {
          take = std::min(total_len_ - got_, chunk.size());
          msg_.data.append(chunk.substr(0, take));
        } else if (chunk.front() != (got_ == total_len_ ? '\r' : '\n')) {
          return fail("消息内容后缺少 CRLF");
        }
        got_ += take;
        chunk.remove_prefix(take);
      }
      if (got_ == total_len_ + 2) {
        if (auto r = FinishMsg(); !r) return r;
      }
    }
  }
  return {};
}

// An operation that allows no arguments but has some falls through to the unknown-operation error,
// as does an empty line.
base::Result<void> Parser::ParseLine(std::string_view line) {
  size_t end = 0;
  while (end < line.size() && !IsSpace(line[end])) ++end;
  std::string_view op = line.substr(0, end);
  std::string_view rest = line.substr(end);
  if (OpIs(op, "MSG")) return ParseMsgArgs(rest, false);
  if (OpIs(op, "HMSG")) return ParseMsgArgs(rest, true);
  if (OpIs(op, "PING") && Trim(rest).empty()) {
    handler_.OnPing();
    return {};
  }
  if (OpIs(op, "PONG") && Trim(rest).empty()) {
    handler_.OnPong();
    return {};
  }
  if (OpIs(op, "+OK") && Trim(rest).empty()) {
    handler_.OnOk();
    return {};
  }
  if (OpIs(op, "-ERR")) {
    std::string_view text = Trim(rest);
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);
    handler_.OnErr(Trim(text));
    return {};
  }
  if (OpIs(op, "INFO")) {
    std::string_view json = Trim(rest);
    if (json.empty()) return fail("INFO 没有内容");
    // json is a view of the fed data or of line_, so the handler must copy what it wants to keep
    // after returning.
    handler_.OnInfo(json);
    return {};
  }
  return fail("未知的操作");
}

base::Result<void> Parser::ParseMsgArgs(std::string_view args, bool with_headers) {
  std::string_view f[5];
  size_t n = 0;
  if (!SplitFields(args, f, 5, n)) return fail("MSG 参数过多");
  // Lengths are read from the end, since the optional reply shifts them: "foo 9 5" has three
  // fields and "foo 9 inbox 5" four. HMSG adds the header length before the total.
  const size_t sizes = with_headers ? 2 : 1;
  if (n != 2 + sizes && n != 3 + sizes) return fail("MSG 参数个数不对");
  uint64_t sid = 0;
  if (!ParseNumber(f[1], sid)) return fail("MSG 的订阅号无效");
  size_t hdr = 0, total = 0;
  if (!ParseNumber(f[n - 1], total)) return fail("MSG 的长度无效");
  if (with_headers && !ParseNumber(f[n - 2], hdr)) return fail("HMSG 的消息头长度无效");
  // The total includes the headers; this keeps total - hdr below from wrapping around.
  if (hdr > total) return fail("HMSG 的消息头长于整条消息");
  // Checked before anything is reserved, so a huge announced length costs no memory.
  if (total > max_payload_) return fail("消息长度超过上限");
  msg_ = Msg{};
  msg_.subject = std::string(f[0]);
  if (n == 3 + sizes) msg_.reply = std::string(f[2]);
  msg_.data.reserve(total - hdr);
  header_block_.clear();
  sid_ = sid;
  header_len_ = hdr;
  total_len_ = total;
  got_ = 0;
  state_ = State::kPayload;
  return {};
}

base::Result<void> Parser::FinishMsg() {
  // An HMSG with header length 0 skips the parsing and keeps status 0 and no headers.
  if (header_len_ > 0) {
    if (auto r = ParseHeaders(header_block_, msg_); !r) return fail(r.error().Text());
  }
  // The state is back at kLine and msg_ is empty before the handler runs, so the parser holds
  // nothing of the message it hands over.
  state_ = State::kLine;
  Msg msg = std::exchange(msg_, Msg{});
  handler_.OnMsg(sid_, std::move(msg));
  return {};
}

}  // namespace kiv::nats
