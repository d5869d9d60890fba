/*
 * Converts between JetStream's wire formats and the structs the client works with: JSON requests
 * and answers, acknowledgement subjects, timestamps, header blocks and error codes. The answer
 * decoders share a path: ParseAnswer parses the text and turns an error member into a failure,
 * Decode runs a table of named readers that fill a local struct, and the decoder then checks for
 * what it cannot do without. Configuration members that no field models travel in `other`, so
 * reading and writing back keeps them. API errors are ordinary base::Error values whose code
 * string holds both numbers, which AsApiError reads back. No function keeps state between calls.
 */
#include "nats/jsapi.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <span>

#include <boost/json/value.hpp>

#include "base/json.h"

namespace kiv::nats {

namespace bj = boost::json;
using base::Fail;
using base::Result;

namespace {

// MakeApiError writes this prefix and AsApiError looks for it, so the two must go on sharing it. A
// full code looks like "jetstream_api:404:10014".
constexpr std::string_view kApiCodePrefix = "jetstream_api:";

// A view into the Boost string: it is valid only while that string lives unchanged.
std::string_view Str(const bj::string& s) { return {s.data(), s.size()}; }

// ---- numbers -----------------------------------------------------------------------

template <typename T>
bool ParseDecimal(std::string_view s, T& out) {
  if (s.empty()) return false;
  // from_chars would take a leading minus for a signed type, so non-digits are refused first.
  // Leading zeros are fine: "08" gives 8.
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  // A number too large for T sets `ec`, so overflow is a failure and not a wrapped value.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

Result<void> ReadUint64(const bj::value& v, std::string_view key, uint64_t& out) {
  // A null counts as absent and leaves `out` at the value it had.
  if (v.is_null()) return {};
  if (v.is_uint64()) {
    out = v.get_uint64();
    return {};
  }
  // Boost.JSON's parser stores an integer that fits int64 as int64 and uses uint64 only above
  // that, so both kinds must be accepted. 7 arrives here; 2^63 takes the branch above. Fractions
  // and negative numbers fail.
  if (v.is_int64() && v.get_int64() >= 0) {
    out = static_cast<uint64_t>(v.get_int64());
    return {};
  }
  return Fail("字段 " + std::string(key) + " 需要非负整数");
}

// ---- time --------------------------------------------------------------------------

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end; January and February belong
  // to the year before. 1970-01-01 becomes year 1969.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted to round down: -1 gives era -1
  // and year 399 within it.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March. The fraction yields the days before each month, with March as 0: April
  // gives 155 / 5 = 31 and January, number 10, gives 1532 / 5 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01.
  // For 1970-01-01 the sum is 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, also on years that begin in March; the results go to the three
// reference parameters.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365, so the last day of a leap year does not spill
  // into the next. Day 0 has doe 135080: (135080 - 92 + 3 - 0) / 365 = 369, which is 1969 in era
  // 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the calendar year, undoing the shift at the start of
  // DaysFromCivil.
  y += m <= 2;
}

bool LeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table directly; ParseTime checks the month before it
// calls this.
unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && LeapYear(y) ? 29 : kDays[m - 1];
}

// ---- JSON --------------------------------------------------------------------------

Result<bj::object> ParseObject(std::string_view json) {
  auto v = base::json::Parse(json);
  if (!v) return Fail(base::Wrap("JetStream 应答无法解析：", v.error()));
  // Valid JSON of another kind, such as an array or a number, is refused here so that callers can
  // look up members without a check.
  if (!v->is_object()) return Fail("JetStream 应答无法解析：需要 JSON 对象");
  return std::move(v->get_object());
}

// Reads the error member of an answer. A malformed one gives a decoding failure, which carries no
// API code, so the Is… predicates do not match it.
Result<ApiError> ReadApiError(const bj::value& v) {
  ApiError e;
  const base::json::Field fields[] = {
      {"code", [&](const bj::value& x) { return base::json::ReadInt32(x, "code", e.code); }},
      {"err_code", [&](const bj::value& x) { return base::json::ReadInt32(x, "err_code", e.err_code); }},
      {"description", [&](const bj::value& x) { return base::json::ReadString(x, "description", e.description); }},
  };
  if (!v.is_object()) return Fail("JetStream 应答无法解析：error 需要 JSON 对象");
  if (auto r = base::json::DecodeObject(v, fields); !r) return Fail(base::Wrap("JetStream 应答无法解析：", r.error()));
  return e;
}

// The answer as an object, or its error member as the failure.
Result<bj::object> ParseAnswer(std::string_view json) {
  auto obj = ParseObject(json);
  if (!obj) return obj;
  // The error is looked for before anything else is decoded, so a refusal is not mistaken for an
  // answer with missing members. "error": null counts as no error.
  if (const bj::value* err = base::json::Find(*obj, "error"); err != nullptr && !err->is_null()) {
    auto e = ReadApiError(*err);
    if (!e) return Fail(e.error());
    return Fail(MakeApiError(*e));
  }
  return obj;
}

// Runs the reader table over `v` and puts the common prefix before a failure. The readers hold
// references to the caller's struct, so a table must not outlive it.
Result<void> Decode(const bj::value& v, std::span<const base::json::Field> fields) {
  if (auto r = base::json::DecodeObject(v, fields); !r) return Fail(base::Wrap("JetStream 应答无法解析：", r.error()));
  return {};
}

bool IsKnown(std::string_view key, std::initializer_list<std::string_view> known) {
  for (std::string_view k : known) {
    // Compares with the JSON helper's own key rule instead of ==, so that both sides of the split
    // into known and other members agree.
    if (base::json::KeyEquals(key, k)) return true;
  }
  return false;
}

// Copies into `out` the members no field models. Without it, reading a configuration and sending
// it back would lose each setting this code does not know.
void KeepOthers(const bj::value& src, std::initializer_list<std::string_view> known, bj::object& out) {
  if (!src.is_object()) return;
  for (const auto& m : src.get_object()) {
    if (!IsKnown(Str(m.key()), known)) out[m.key()] = m.value();
  }
}

// `other` without any member that a modelled field writes.
bj::object OthersOnly(const bj::object& other, std::initializer_list<std::string_view> known) {
  // Filtering again on the way out matters because `other` can be filled by a caller. A modelled
  // field left out for being empty must not come back through a leftover copy in `other`.
  bj::object out;
  for (const auto& m : other) {
    if (!IsKnown(Str(m.key()), known)) out[m.key()] = m.value();
  }
  return out;
}

// Serves both the `delivered` and the `ack_floor` member of a consumer's information.
Result<void> ReadSequenceInfo(const bj::value& v, SequenceInfo& out) {
  const base::json::Field fields[] = {
      {"consumer_seq", [&](const bj::value& x) { return ReadUint64(x, "consumer_seq", out.consumer_seq); }},
      {"stream_seq", [&](const bj::value& x) { return ReadUint64(x, "stream_seq", out.stream_seq); }},
  };
  return Decode(v, fields);
}

// ---- streams -----------------------------------------------------------------------

const std::initializer_list<std::string_view> kStreamKeys = {"name", "subjects", "storage"};

// Fills the modelled fields and puts the rest in `other`. kStreamKeys must name the same members
// as this table, or a modelled one would be kept in `other` as well.
Result<void> ReadStreamConfig(const bj::value& v, StreamConfig& c) {
  const base::json::Field fields[] = {
      {"name", [&](const bj::value& x) { return base::json::ReadString(x, "name", c.name); }},
      {"subjects",
       [&](const bj::value& x) -> Result<void> {
         if (x.is_null()) return {};
         if (!x.is_array()) return Fail("字段 subjects 需要数组");
         // Cleared first so that the result holds just the subjects of this answer, not those
         // already in the struct.
         c.subjects.clear();
         for (const auto& s : x.get_array()) {
           if (!s.is_string()) return Fail("字段 subjects 需要字符串数组");
           c.subjects.emplace_back(Str(s.get_string()));
         }
         return {};
       }},
      {"storage",
       [&](const bj::value& x) -> Result<void> {
         std::string s;
         if (auto r = base::json::ReadString(x, "storage", s); !r) return r;
         if (s == "file") {
           c.storage = StorageType::kFile;
         } else if (s == "memory") {
           // An unknown storage is a failure and not a default, since a wrong guess would be
           // written back with the configuration. Null keeps the value already set.
           c.storage = StorageType::kMemory;
         } else if (!x.is_null()) {
           return Fail("未知的 storage：" + s);
         }
         return {};
       }},
  };
  if (auto r = Decode(v, fields); !r) return r;
  KeepOthers(v, kStreamKeys, c.other);
  return {};
}

// ---- consumers ---------------------------------------------------------------------

const std::initializer_list<std::string_view> kConsumerKeys = {
    "durable_name",    "deliver_policy", "opt_start_seq",   "opt_start_time",    "ack_policy",
    "ack_wait",        "max_deliver",    "filter_subject",  "max_ack_pending",   "inactive_threshold"};

// One table for both directions: ReadConsumerConfig looks up the text and DeliverPolicyName the
// value. A new policy needs a row here and a larger array size.
constexpr std::array<std::pair<DeliverPolicy, std::string_view>, 6> kDeliverPolicies = {{
    {DeliverPolicy::kAll, "all"},
    {DeliverPolicy::kLast, "last"},
    {DeliverPolicy::kNew, "new"},
    {DeliverPolicy::kByStartSequence, "by_start_sequence"},
    {DeliverPolicy::kByStartTime, "by_start_time"},
    {DeliverPolicy::kLastPerSubject, "last_per_subject"},
}};

// Used in both directions like kDeliverPolicies. "all" appears in both tables with different
// meanings, so they cannot be merged.
constexpr std::array<std::pair<AckPolicy, std::string_view>, 3> kAckPolicies = {{
    {AckPolicy::kNone, "none"},
    {AckPolicy::kAll, "all"},
    {AckPolicy::kExplicit, "explicit"},
}};

// The modelled members are listed in three places that must agree: this table, kConsumerKeys and
// ConsumerConfigObject. One missing from the last would be read but lost when the configuration is
// sent.
Result<void> ReadConsumerConfig(const bj::value& v, ConsumerConfig& c) {
  const base::json::Field fields[] = {
      {"durable_name", [&](const bj::value& x) { return base::json::ReadString(x, "durable_name", c.durable_name); }},
      {"deliver_policy",
       [&](const bj::value& x) -> Result<void> {
         std::string s;
         // Null leaves the policy as it was. Any other string has to be in the table, so even an
         // empty one is refused.
         if (auto r = base::json::ReadString(x, "deliver_policy", s); !r || x.is_null()) return r;
         for (const auto& [p, name] : kDeliverPolicies) {
           if (s == name) {
             c.deliver_policy = p;
             return {};
           }
         }
         return Fail("未知的 deliver_policy：" + s);
       }},
      {"opt_start_seq", [&](const bj::value& x) { return ReadUint64(x, "opt_start_seq", c.opt_start_seq); }},
      {"opt_start_time",
       [&](const bj::value& x) -> Result<void> {
         std::string s;
         if (auto r = base::json::ReadString(x, "opt_start_time", s); !r || x.is_null()) return r;
         auto t = ParseTime(s);
         if (!t) return Fail(base::Wrap("字段 opt_start_time：", t.error()));
         // Times are held as nanoseconds since 1970. ParseTime turns the year-1 zero time into 0,
         // which ConsumerConfigObject treats as not set.
         c.opt_start_time_ns = *t;
         return {};
       }},
      {"ack_policy",
       [&](const bj::value& x) -> Result<void> {
         std::string s;
         if (auto r = base::json::ReadString(x, "ack_policy", s); !r || x.is_null()) return r;
         for (const auto& [p, name] : kAckPolicies) {
           if (s == name) {
             c.ack_policy = p;
             return {};
           }
         }
         return Fail("未知的 ack_policy：" + s);
       }},
      {"ack_wait", [&](const bj::value& x) { return base::json::ReadInt64(x, "ack_wait", c.ack_wait_ns); }},
      {"max_deliver", [&](const bj::value& x) { return base::json::ReadInt64(x, "max_deliver", c.max_deliver); }},
      {"filter_subject",
       [&](const bj::value& x) { return base::json::ReadString(x, "filter_subject", c.filter_subject); }},
      {"max_ack_pending",
       [&](const bj::value& x) { return base::json::ReadInt64(x, "max_ack_pending", c.max_ack_pending); }},
      {"inactive_threshold",
       [&](const bj::value& x) { return base::json::ReadInt64(x, "inactive_threshold", c.inactive_threshold_ns); }},
  };
  if (auto r = Decode(v, fields); !r) return r;
  // Runs after Decode has succeeded, so a failed read leaves `other` untouched.
  KeepOthers(v, kConsumerKeys, c.other);
  return {};
}

// The reverse of ReadConsumerConfig. Zero and empty fields are left out so that the server applies
// its own defaults; both policies are written in every case.
bj::object ConsumerConfigObject(const ConsumerConfig& c) {
  // The unmodelled members go in first and the fields are set over them.
  bj::object o = OthersOnly(c.other, kConsumerKeys);
  if (!c.durable_name.empty()) o["durable_name"] = c.durable_name;
  o["deliver_policy"] = DeliverPolicyName(c.deliver_policy);
  // Sequences start at 1, so 0 can stand for not set. The start time works the same way with 0
  // nanoseconds.
  if (c.opt_start_seq > 0) o["opt_start_seq"] = c.opt_start_seq;
  if (c.opt_start_time_ns != 0) o["opt_start_time"] = FormatTime(c.opt_start_time_ns);
  o["ack_policy"] = AckPolicyName(c.ack_policy);
  if (c.ack_wait_ns != 0) o["ack_wait"] = c.ack_wait_ns;
  // Compared with 0 and not with > 0, so negative limits such as -1 are sent as they are.
  if (c.max_deliver != 0) o["max_deliver"] = c.max_deliver;
  if (!c.filter_subject.empty()) o["filter_subject"] = c.filter_subject;
  if (c.max_ack_pending != 0) o["max_ack_pending"] = c.max_ack_pending;
  if (c.inactive_threshold_ns != 0) o["inactive_threshold"] = c.inactive_threshold_ns;
  return o;
}

// ---- base64 ------------------------------------------------------------------------

int Base64Digit(char c) {
  // Maps the standard alphabet to 0 to 63 and gives -1 for anything else, including '=', which
  // DecodeBase64 handles before it calls this.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict decoding: padding is required, and line breaks or other characters outside the alphabet
// are failures. Empty input gives an empty string, which is how a message without data decodes.
Result<std::string> DecodeBase64(std::string_view in) {
  if (in.size() % 4 != 0) return Fail("base64 长度无效");
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int pad = 0;
    uint32_t n = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = in[i + k];
      // Padding counts only in the last group, at its third or fourth place, and at the third only
      // if the fourth is '=' too. Otherwise '=' falls through to the digit lookup and is refused.
      if (c == '=' && last && k >= 2 && (k == 3 || in[i + 3] == '=')) {
        ++pad;
        // Shifts even for padding, so the bytes sit at the same bits whatever the length. "TQ=="
        // gives 19 and 16, then two empty digits; the top byte is 77, 'M'.
        n <<= 6;
        continue;
      }
      int d = Base64Digit(c);
      if (d < 0 || pad > 0) return Fail("base64 含无效字符");
      n = (n << 6) | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    // One '=' drops the last byte of the group and two drop the last two.
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

}  // namespace

// ---- errors ------------------------------------------------------------------------

base::Error MakeApiError(const ApiError& e) {
  // The two numbers stand in when the server gives no description, so the error text is never
  // empty.
  std::string text = e.description.empty()
                         ? "JetStream 错误 " + std::to_string(e.code) + "/" + std::to_string(e.err_code)
                         : e.description;
  // Both numbers are packed into the code string, so they survive in a general Error and can be
  // recovered by AsApiError.
  return base::Error(std::move(text), std::string(kApiCodePrefix) + std::to_string(e.code) + ":" +
                                          std::to_string(e.err_code));
}

std::optional<ApiError> AsApiError(const base::Error& err) {
  // Goes from the outermost error down through its causes, so an API error is still recognised
  // after callers have wrapped it. The first match wins.
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    std::string_view code = e->Code();
    if (!code.starts_with(kApiCodePrefix)) continue;
    code.remove_prefix(kApiCodePrefix.size());
    size_t colon = code.find(':');
    if (colon == std::string_view::npos) continue;
    ApiError out;
    // Each number must fill its part exactly: "404:10014" gives 404 and 10014, while "404:" or
    // "404:1x" is passed over and the search goes on with the next cause.
    auto [p1, ec1] = std::from_chars(code.data(), code.data() + colon, out.code);
    auto [p2, ec2] = std::from_chars(code.data() + colon + 1, code.data() + code.size(), out.err_code);
    if (ec1 != std::errc() || ec2 != std::errc() || p1 != code.data() + colon || p2 != code.data() + code.size()) {
      continue;
    }
    out.description = e->Text();
    return out;
  }
  return std::nullopt;
}

// Compares the specific err_code and not the general code, which different failures share: a
// missing stream and a missing consumer are both 404.
static bool HasErrCode(const base::Error& err, int err_code) {
  auto e = AsApiError(err);
  return e && e->err_code == err_code;
}

bool IsConsumerNotFound(const base::Error& err) { return HasErrCode(err, kErrConsumerNotFound); }
bool IsStreamNotFound(const base::Error& err) { return HasErrCode(err, kErrStreamNotFound); }
bool IsNoMessageFound(const base::Error& err) { return HasErrCode(err, kErrNoMessageFound); }
// Either code means that JetStream cannot be used: one speaks of the account, the other of the
// server.
bool IsJetStreamNotEnabled(const base::Error& err) {
  return HasErrCode(err, kErrJetStreamNotEnabledForAccount) || HasErrCode(err, kErrJetStreamNotEnabled);
}

// ---- names and times ---------------------------------------------------------------

base::Result<void> ValidateName(std::string_view name) {
  bool bad = name.empty();
  for (char c : name) {
    // A dot would split the name into two subject tokens and so address another API subject;
    // wildcards, spaces and control characters cannot stand in a token. The cast lets UTF-8 bytes
    // from 0x80 up through.
    if (c == '.' || c == '*' || c == '>' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f) bad = true;
  }
  if (bad) return Fail("流或消费者名称不能用作主题：" + std::string(name));
  return {};
}

// Reads an RFC 3339 time with an optional fraction and a mandatory zone, and returns nanoseconds
// since 1970 in UTC. The steps run from left to right with `pos` marking what has been consumed
// after the seconds.
base::Result<int64_t> ParseTime(std::string_view text) {
  auto bad = [&] { return Fail("时间格式无效：" + std::string(text.substr(0, 64))); };
  // YYYY-MM-DDTHH:MM:SS
  if (text.size() < 20) return bad();
  auto digits = [&](size_t pos, size_t n, unsigned& out) {
    return pos + n <= text.size() && ParseDecimal(text.substr(pos, n), out);
  };
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(0, 4, year) || text[4] != '-' || !digits(5, 2, month) || text[7] != '-' || !digits(8, 2, day) ||
      (text[10] != 'T' && text[10] != 't') || !digits(11, 2, hour) || text[13] != ':' || !digits(14, 2, minute) ||
      text[16] != ':' || !digits(17, 2, second)) {
    return bad();
  }
  // The month is tested before the day, because DaysInMonth would index outside its table for
  // month 0 or 13.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return bad();
  }
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // More than nine digits is refused instead of rounded, which also keeps `frac` far from
      // overflowing.
      if (++n > 9) return bad();
      frac = frac * 10 + (text[pos] - '0');
      ++pos;
    }
    if (n == 0) return bad();
    // Scales the fraction to nanoseconds: ".5" has one digit, so 5 is multiplied by ten eight
    // times and becomes 500000000.
    for (; n < 9; ++n) frac *= 10;
  }
  int64_t offset_s = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    unsigned oh = 0, om = 0;
    // The length is tested before the colon is read, since the text may end right after the sign
    // or the hours.
    if (!digits(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' || !digits(pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    // Seconds ahead of UTC, subtracted later: 02:00:00+02:00 is midnight UTC.
    offset_s = (text[pos] == '+' ? 1 : -1) * static_cast<int64_t>(oh * 3600 + om * 60);
    pos += 6;
  } else {
    return bad();
  }
  // Anything after the zone makes the text invalid.
  if (pos != text.size()) return bad();
  // Year 1 is the zero time of Go, in which the server is written, and stands for no time. It lies
  // outside the range of nanoseconds, so without this case it would fail the check below.
  if (year == 1 && month == 1 && day == 1 && hour == 0 && minute == 0 && second == 0 && frac == 0 && offset_s == 0) {
    return int64_t{0};
  }
  const int64_t secs = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset_s;
  // int64 nanoseconds reach from 1677 to 2262.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  // Tested in seconds before the multiplication, which would otherwise overflow. One second of
  // margin at the limit leaves room for the fraction.
  if (secs > kMaxSecs || secs < -kMaxSecs) return Fail("时间超出范围：" + std::string(text.substr(0, 64)));
  return secs * 1'000'000'000 + frac;
}

// Writes UTC with nine fraction digits, a form ParseTime accepts. The range of int64 nanoseconds
// keeps the year at four digits.
std::string FormatTime(int64_t unix_nanos) {
  int64_t secs = unix_nanos / 1'000'000'000;
  int64_t frac = unix_nanos % 1'000'000'000;
  // Division truncates towards zero, so times before 1970 are moved to a positive fraction and,
  // below, a positive time of day. -1 becomes second -1 with 999999999 ns, printed as
  // 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%09lldZ", static_cast<long long>(y), m, d,
                static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                static_cast<long long>(rem % 60), static_cast<long long>(frac));
  return buf;
}

std::string_view DeliverPolicyName(DeliverPolicy p) {
  for (const auto& [k, name] : kDeliverPolicies) {
    if (k == p) return name;
  }
  // Reached only for a value outside the table, such as one cast from an integer.
  return "all";
}

std::string_view AckPolicyName(AckPolicy p) {
  for (const auto& [k, name] : kAckPolicies) {
    if (k == p) return name;
  }
  return "explicit";
}

// ---- pulling and acknowledging -----------------------------------------------------

std::string NakBody(int64_t delay_ns) {
  // A delay of zero or less is sent as the bare body. With a delay of 1000000000 the body is
  // followed by a space and {"delay":1000000000}, in nanoseconds.
  if (delay_ns <= 0) return std::string(kNakBody);
  return std::string(kNakBody) + " {\"delay\":" + std::to_string(delay_ns) + "}";
}

base::Result<MsgMetadata> ParseMetadata(std::string_view reply) {
  auto bad = [&] { return Fail("JetStream 消息元数据无效：" + std::string(reply.substr(0, 256))); };
  if (!reply.starts_with(kAckPrefix)) return bad();
  // A reply subject carries few tokens; more than this is not one the server wrote.
  constexpr size_t kMaxTokens = 32;
  // The tokens are views into `reply`, so splitting copies no text.
  std::vector<std::string_view> t;
  size_t start = 0;
  while (true) {
    size_t dot = reply.find('.', start);
    std::string_view tok = reply.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Tested before the push, so 32 tokens pass and a 33rd is refused, which bounds the work on a
    // long subject. An empty token comes from two dots in a row or a dot at the end.
    if (tok.empty() || t.size() == kMaxTokens) return bad();
    t.push_back(tok);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  MsgMetadata m;
  size_t i = 0;  // the index of the stream's token
  // The short form has nine tokens with the stream third. The long form puts a domain and one more
  // token before the stream, so the same seven values start two places later; tokens after them
  // are ignored. Ten tokens fit neither form.
  if (t.size() == 9) {
    i = 2;
  } else if (t.size() >= 11) {
    // "_" marks that there is no domain, and the field then stays empty.
    if (t[2] != "_") m.domain = t[2];
    i = 4;
  } else {
    return bad();
  }
  m.stream = t[i];
  m.consumer = t[i + 1];
  // "$JS.ACK.ORDERS.worker.1.7.3.1700000000000000000.0" reads as first delivery, stream sequence
  // 7, consumer sequence 3, then the time and 0 pending. A sign, a letter or an overflow in one of
  // these makes the whole subject invalid.
  if (!ParseDecimal(t[i + 2], m.num_delivered) || !ParseDecimal(t[i + 3], m.stream_seq) ||
      !ParseDecimal(t[i + 4], m.consumer_seq) || !ParseDecimal(t[i + 5], m.timestamp_ns) ||
      !ParseDecimal(t[i + 6], m.num_pending)) {
    return bad();
  }
  return m;
}

// ---- encoding ----------------------------------------------------------------------

std::string EncodeStreamConfig(const StreamConfig& c) {
  // Unmodelled members come first, then the three modelled ones, which are written in every case;
  // a stream without subjects sends an empty array.
  bj::object o = OthersOnly(c.other, kStreamKeys);
  o["name"] = c.name;
  bj::array subjects;
  for (const auto& s : c.subjects) subjects.emplace_back(s);
  o["subjects"] = std::move(subjects);
  o["storage"] = c.storage == StorageType::kMemory ? "memory" : "file";
  return base::json::Write(o);
}

// The stream is named in the body as well as in the subject that JetStream::CreateOrUpdate builds;
// both are given the same `stream`.
std::string EncodeConsumerRequest(std::string_view stream, const ConsumerConfig& c, ConsumerAction action) {
  bj::object o;
  o["stream_name"] = stream;
  o["config"] = ConsumerConfigObject(c);
  o["action"] = action == ConsumerAction::kCreate ? "create" : "update";
  return base::json::Write(o);
}

std::string EncodePullRequest(const PullRequest& r) {
  std::string out;
  base::json::Writer w(out);
  // `batch` is written in every case, while the optional members appear only when positive or
  // true, so a default request is just {"batch":n}.
  w.BeginObject().Key("batch").Int(r.batch);
  if (r.expires_ns > 0) w.Key("expires").Int(r.expires_ns);
  if (r.no_wait) w.Key("no_wait").Bool(true);
  if (r.max_bytes > 0) w.Key("max_bytes").Int(r.max_bytes);
  if (r.idle_heartbeat_ns > 0) w.Key("idle_heartbeat").Int(r.idle_heartbeat_ns);
  w.EndObject();
  return out;
}

std::string EncodeMsgGetRequest(uint64_t seq) {
  // Written by hand, since a number needs no escaping.
  return "{\"seq\":" + std::to_string(seq) + "}";
}

// ---- decoding ----------------------------------------------------------------------

base::Result<AccountInfo> DecodeAccountInfo(std::string_view json) {
  // The pattern of the decoders below: stop on an unreadable answer or an API error, then fill a
  // local struct that is returned only if each reader succeeded.
  auto obj = ParseAnswer(json);
  if (!obj) return Fail(obj.error());
  AccountInfo a;
  const base::json::Field fields[] = {
      {"memory", [&](const bj::value& x) { return ReadUint64(x, "memory", a.memory); }},
      {"storage", [&](const bj::value& x) { return ReadUint64(x, "storage", a.storage); }},
      {"streams", [&](const bj::value& x) { return base::json::ReadInt64(x, "streams", a.streams); }},
      {"consumers", [&](const bj::value& x) { return base::json::ReadInt64(x, "consumers", a.consumers); }},
  };
  if (auto r = Decode(*obj, fields); !r) return Fail(r.error());
  return a;
}

base::Result<StreamInfo> DecodeStreamInfo(std::string_view json) {
  auto obj = ParseAnswer(json);
  if (!obj) return Fail(obj.error());
  StreamInfo si;
  // An alias so that the inner table can write straight into the result. It has to be declared
  // after `si` and before the table.
  StreamState& st = si.state;
  const base::json::Field state_fields[] = {
      {"messages", [&](const bj::value& x) { return ReadUint64(x, "messages", st.messages); }},
      {"bytes", [&](const bj::value& x) { return ReadUint64(x, "bytes", st.bytes); }},
      {"first_seq", [&](const bj::value& x) { return ReadUint64(x, "first_seq", st.first_seq); }},
      {"last_seq", [&](const bj::value& x) { return ReadUint64(x, "last_seq", st.last_seq); }},
      {"consumer_count",
       [&](const bj::value& x) { return base::json::ReadInt64(x, "consumer_count", st.consumer_count); }},
  };
  const base::json::Field fields[] = {
      {"config", [&](const bj::value& x) { return ReadStreamConfig(x, si.config); }},
      {"state", [&](const bj::value& x) { return Decode(x, state_fields); }},
  };
  if (auto r = Decode(*obj, fields); !r) return Fail(r.error());
  // An answer such as {} passes the readers, as missing members are no error there. Requiring the
  // name stops it from being taken for a stream with default settings.
  if (si.config.name.empty()) return Fail("JetStream 应答无法解析：缺少 Stream 名称");
  return si;
}

base::Result<ConsumerInfo> DecodeConsumerInfo(std::string_view json) {
  auto obj = ParseAnswer(json);
  if (!obj) return Fail(obj.error());
  ConsumerInfo ci;
  const base::json::Field fields[] = {
      {"stream_name", [&](const bj::value& x) { return base::json::ReadString(x, "stream_name", ci.stream_name); }},
      {"name", [&](const bj::value& x) { return base::json::ReadString(x, "name", ci.name); }},
      {"config", [&](const bj::value& x) { return ReadConsumerConfig(x, ci.config); }},
      {"delivered", [&](const bj::value& x) { return ReadSequenceInfo(x, ci.delivered); }},
      {"ack_floor", [&](const bj::value& x) { return ReadSequenceInfo(x, ci.ack_floor); }},
      {"num_ack_pending",
       [&](const bj::value& x) { return base::json::ReadInt64(x, "num_ack_pending", ci.num_ack_pending); }},
      {"num_redelivered",
       [&](const bj::value& x) { return base::json::ReadInt64(x, "num_redelivered", ci.num_redelivered); }},
      {"num_waiting", [&](const bj::value& x) { return base::json::ReadInt64(x, "num_waiting", ci.num_waiting); }},
      {"num_pending", [&](const bj::value& x) { return ReadUint64(x, "num_pending", ci.num_pending); }},
  };
  if (auto r = Decode(*obj, fields); !r) return Fail(r.error());
  // Checked for the same reason as the stream's name: without it an unrelated object would look
  // like a consumer with zero counts.
  if (ci.name.empty()) return Fail("JetStream 应答无法解析：缺少消费者名称");
  return ci;
}

base::Result<void> DecodeDeleteResponse(std::string_view json) {
  auto obj = ParseAnswer(json);
  if (!obj) return Fail(obj.error());
  // Starts as false so that an answer without the member counts as not deleted.
  bool success = false;
  const base::json::Field fields[] = {
      {"success", [&](const bj::value& x) { return base::json::ReadBool(x, "success", success); }},
  };
  if (auto r = Decode(*obj, fields); !r) return Fail(r.error());
  if (!success) return Fail("JetStream 未确认删除");
  return {};
}

base::Result<StoredMsg> DecodeStoredMsg(std::string_view json) {
  auto obj = ParseAnswer(json);
  if (!obj) return Fail(obj.error());
  StoredMsg m;
  // These arrive as text and are converted only after the whole message has been read, so each
  // conversion can report its own failure.
  std::string hdrs, data, time;
  const base::json::Field msg_fields[] = {
      {"subject", [&](const bj::value& x) { return base::json::ReadString(x, "subject", m.subject); }},
      {"seq", [&](const bj::value& x) { return ReadUint64(x, "seq", m.seq); }},
      {"hdrs", [&](const bj::value& x) { return base::json::ReadString(x, "hdrs", hdrs); }},
      {"data", [&](const bj::value& x) { return base::json::ReadString(x, "data", data); }},
      {"time", [&](const bj::value& x) { return base::json::ReadString(x, "time", time); }},
  };
  // The fields sit one level down, under "message". An API error such as no message found has
  // already been returned by ParseAnswer.
  const bj::value* msg = base::json::Find(*obj, "message");
  if (msg == nullptr || !msg->is_object()) return Fail("JetStream 应答无法解析：缺少 message");
  if (auto r = Decode(*msg, msg_fields); !r) return Fail(r.error());
  // A stored message has a subject and a sequence from 1 up, so an empty or zero value means the
  // member was missing.
  if (m.subject.empty() || m.seq == 0) return Fail("JetStream 应答无法解析：message 缺少主题或序号");
  auto body = DecodeBase64(data);
  if (!body) return Fail(base::Wrap("JetStream 应答无法解析：data ", body.error()));
  m.data = std::move(*body);
  // Headers are optional and are decoded twice: base64 first, then the NATS header block inside.
  if (!hdrs.empty()) {
    auto block = DecodeBase64(hdrs);
    if (!block) return Fail(base::Wrap("JetStream 应答无法解析：hdrs ", block.error()));
    auto headers = DecodeHeaderBlock(*block);
    if (!headers) return Fail(headers.error());
    m.headers = std::move(*headers);
  }
  // Without a time the field keeps its default; a time that is present but malformed fails the
  // whole message.
  if (!time.empty()) {
    auto t = ParseTime(time);
    if (!t) return Fail(base::Wrap("JetStream 应答无法解析：", t.error()));
    m.time_ns = *t;
  }
  return m;
}

base::Result<PubAck> DecodePubAck(std::string_view json) {
  auto obj = ParseAnswer(json);
  if (!obj) return Fail(obj.error());
  PubAck a;
  const base::json::Field fields[] = {
      {"stream", [&](const bj::value& x) { return base::json::ReadString(x, "stream", a.stream); }},
      {"seq", [&](const bj::value& x) { return ReadUint64(x, "seq", a.seq); }},
      {"duplicate", [&](const bj::value& x) { return base::json::ReadBool(x, "duplicate", a.duplicate); }},
  };
  if (auto r = Decode(*obj, fields); !r) return Fail(r.error());
  // Guards against something other than a stream answering the request: a plain subscriber could
  // reply with JSON of its own, and only a stream name with a sequence above 0 counts as stored.
  // The error quotes at most 256 bytes.
  if (a.stream.empty() || a.seq == 0) return Fail("JetStream 发布确认无效：" + std::string(json.substr(0, 256)));
  return a;
}

// Splits a block such as "NATS/1.0", "A: 1" and an empty line, each ended by CR LF, into one
// header "A" with value "1". Repeated names stay separate entries in their order.
base::Result<std::vector<Header>> DecodeHeaderBlock(std::string_view block) {
  auto bad = [] { return Fail("消息头格式无效"); };
  constexpr std::string_view kVersion = "NATS/1.0";
  size_t eol = block.find("\r\n");
  std::string_view first = block.substr(0, eol);
  // The version may stand alone or be followed by a space and a status, whose text is ignored
  // here. "NATS/1.01" is refused because the next character is not a space.
  if (!first.starts_with(kVersion) || (first.size() > kVersion.size() && first[kVersion.size()] != ' ')) return bad();
  std::vector<Header> out;
  // `eol` is the end of the line just handled, so the loop ends when that line had no line break.
  // A block with only the version line gives an empty list.
  while (eol != std::string_view::npos) {
    size_t start = eol + 2;
    eol = block.find("\r\n", start);
    // A last line without CR LF is still taken, up to the end of the block.
    std::string_view line = block.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    // The empty line closes the headers, and whatever follows it is not read.
    if (line.empty()) break;
    size_t colon = line.find(':');
    // The first colon separates name and value, so a value may contain more of them: "A:b:c" gives
    // "b:c". An empty name or a line without a colon fails the whole block.
    if (colon == 0 || colon == std::string_view::npos) return bad();
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Both parts are copied, so the result does not depend on `block`. Blanks around the value are
    // gone by now, while the name is kept exactly as it came.
    out.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
  }
  return out;
}

}  // namespace kiv::nats
