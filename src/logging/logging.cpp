// The record text form and the loggers that write it.
#include "logging/logging.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "logging/output.h"

namespace kiv::logging {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// One UTF-8 sequence at the front of `s`: the code point and its length, or -1 and
// length 1 for a byte that does not start a valid, shortest-form sequence.
struct Rune {
  int32_t cp;
  size_t len;
};

// `s` must not be empty, as its first byte is read unchecked. C3 A9 gives (3 << 6) | 0x29 = U+00E9
// with length 2; a sequence cut off by the end of `s` fails in `cont` and comes back as -1.
Rune DecodeRune(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {((c & 0x1F) << 6) | (b(1) & 0x3F), 2};
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    const int32_t cp = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Refuses overlong forms (E0 80 80) and the UTF-16 surrogates, which are not valid in UTF-8.
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    const int32_t cp = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4};
  }
  return {-1, 1};
}

// Printable as Go's unicode.IsPrint sees it, for the characters a log line meets:
// controls, spaces other than U+0020, format characters, private use, noncharacters
// and unassigned planes are not. Unassigned points inside assigned blocks count as
// printable; telling them apart would need the whole Unicode database.
bool IsPrint(int32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp != 0x7F;
  struct Range {
    int32_t lo, hi;
  };
  // Must stay in ascending order without overlaps, since the search below stops at the first range
  // that starts past `cp`.
  static constexpr Range kNotPrintable[] = {
      {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
      {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0x40000, 0xDFFFF},
      {0xE0000, 0xE00FF}, {0xE01F0, 0x10FFFF},
  };
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF in every plane
  // U+00E9 lies past the first two ranges and below 0x0600, so it is printable; U+200B falls
  // inside 0x2000 to 0x200F and is not.
  for (const Range& r : kNotPrintable) {
    if (cp < r.lo) return true;
    if (cp <= r.hi) return false;
  }
  return true;
}

// Empty text is quoted so that a value is still visible after the equals sign. A backslash alone
// does not ask for quotes: `C:\logs` is written bare, but its backslash is doubled once a space
// elsewhere forces quoting.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s.substr(i));
    if (r.cp < 0 || r.cp == ' ' || r.cp == '=' || r.cp == '"' || !IsPrint(r.cp)) return true;
    i += r.len;
  }
  return false;
}

void AppendHexEscape(std::string& out, char kind, uint32_t value, int digits) {
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Double-quoted with the escapes of Go's strconv.Quote, so lines read the same as
// those of other tools that share the text form.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s.substr(i));
    if (r.cp < 0) {
      // Only this one byte is escaped; decoding resumes at the next, so valid text after a stray
      // byte survives.
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
    } else if (r.cp == '"' || r.cp == '\\') {
      out += '\\';
      out += static_cast<char>(r.cp);
    } else if (IsPrint(r.cp)) {
      out.append(s.substr(i, r.len));
    } else {
      switch (r.cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r.cp < 0x20 || r.cp == 0x7F) {
            AppendHexEscape(out, 'x', static_cast<uint32_t>(r.cp), 2);
          } else if (r.cp < 0x10000) {
            AppendHexEscape(out, 'u', static_cast<uint32_t>(r.cp), 4);
          } else {
            AppendHexEscape(out, 'U', static_cast<uint32_t>(r.cp), 8);
          }
      }
    }
    i += r.len;
  }
  out += '"';
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

template <typename T>
void AppendInt(std::string& out, T v) {
  // Enough for any 64-bit value, whose longest form has 20 characters; to_chars adds no
  // terminator, so the length comes from its end pointer.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// The shortest text that reads back as the same double, fixed-point unless the
// exponent is below -4 or at least 6 (1e+06, 1.5e-05), as Go's 'g' form writes it.
void AppendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // Written in scientific form first just to learn the decimal exponent after rounding to the
  // shortest digits. 250000 gives 2.5e+05, so exponent 5, and is written again as 250000; 1000000
  // gives 1e+06 and stays as it is.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, res.ptr);
  int exp = 0;
  const std::string_view exp_text = sci.substr(sci.find('e') + 1);
  // from_chars does not accept a leading plus, so it is skipped; a minus is parsed.
  std::from_chars(exp_text.data() + (exp_text[0] == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exp);
  if (exp < -4 || exp >= 6) {
    out.append(sci);
    return;
  }
  res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, res.ptr);
}

// Writes the last two decimal digits, zero-padded; `v` must not be negative.
void Append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

// Local time as 2026-12-15T10:04:05.123+08:00. UTC is written +00:00 rather than Z
// so the field always ends in a numeric offset.
void AppendTime(std::string& out, base::TimePoint now) {
  const int64_t ms = base::ToMillis(now);
  // Integer division truncates toward zero: -1 ms gives 0 s and -1 ms, which the correction below
  // turns into -1 s and 999 ms.
  int64_t secs = ms / 1000;
  int millis = static_cast<int>(ms % 1000);
  if (millis < 0) {  // before 1970: round the seconds down, keep the milliseconds positive
    millis += 1000;
    secs -= 1;
  }
  const LocalTime lt = ToLocal(secs);
  char buf[48];
  // The sign is written separately, so the digits need the magnitude: -12600 becomes -03:30.
  const int off = lt.offset_seconds < 0 ? -lt.offset_seconds : lt.offset_seconds;
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c", lt.year, lt.month, lt.day, lt.hour,
                lt.minute, lt.second, millis, lt.offset_seconds < 0 ? '-' : '+');
  out += buf;
  Append2(out, off / 3600);
  out += ':';
  Append2(out, off / 60 % 60);
}

// Builds the whole record as one string, so the sink gets it in a single call. Line breaks in the
// message, keys or string values are escaped by AppendText, which leaves the final newline as the
// only one.
std::string FormatRecord(base::TimePoint now, int level, std::string_view msg,
                         std::initializer_list<Attr> attrs) {
  std::string line;
  line.reserve(64 + msg.size() + attrs.size() * 24);
  line += "time=";
  AppendTime(line, now);
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  AppendText(line, msg);
  for (const Attr& a : attrs) a.AppendTo(line);
  line += '\n';
  return line;
}

}  // namespace

// Matches exact lowercase names; anything else, empty text included, means kInfo rather than an
// error.
int ParseLevel(std::string_view text) {
  if (text == "debug") return kDebug;
  if (text == "warn") return kWarn;
  if (text == "error") return kError;
  return kInfo;
}

// Names the nearest level at or below `level` and adds the distance: one above kError is ERROR+1.
// Below kDebug the distance is negative and brings its own minus sign, as in DEBUG-1. The
// subtraction is done in 64 bits so that extreme values cannot overflow.
std::string LevelName(int level) {
  const auto name = [](const char* base, int64_t delta) {
    std::string s = base;
    if (delta != 0) {
      if (delta > 0) s += '+';
      AppendInt(s, delta);
    }
    return s;
  };
  const int64_t l = level;
  if (l < kInfo) return name("DEBUG", l - kDebug);
  if (l < kWarn) return name("INFO", l - kInfo);
  if (l < kError) return name("WARN", l - kWarn);
  return name("ERROR", l - kError);
}

// Writes its own leading space, so attributes can simply follow one another after the message.
// Keys are quoted by the same rule as string values.
void Attr::AppendTo(std::string& out) const {
  out += ' ';
  AppendText(out, key_);
  out += '=';
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendText(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          AppendDouble(out, v);
        } else {
          AppendInt(out, v);
        }
      },
      value_);
}

// An empty sink is passed on as an empty LevelSink. Wrapped in the lambda it would look usable to
// Enabled, and Log would then call an empty function.
Logger::Logger(Sink out, std::shared_ptr<const std::atomic<int>> level, std::shared_ptr<const base::Clock> clock)
    : Logger(out ? LevelSink([out = std::move(out)](int, std::string_view bytes) { out(bytes); }) : LevelSink(),
             std::move(level), std::move(clock)) {}

// The level is shared, so a change made by its owner applies from the next record on. Without one
// the logger stays at kInfo.
Logger::Logger(LevelSink out, std::shared_ptr<const std::atomic<int>> level, std::shared_ptr<const base::Clock> clock)
    : out_(std::move(out)),
      level_(level ? std::move(level) : std::make_shared<const std::atomic<int>>(kInfo)),
      clock_(clock ? std::move(clock) : base::DefaultClock()) {}

bool Logger::Enabled(int level) const {
  // Relaxed order is enough because the level guards no other data; a thread may just see a change
  // slightly late.
  return out_ != nullptr && level >= level_->load(std::memory_order_relaxed);
}

// Checks the level before reading the clock or formatting, which keeps disabled records cheap. No
// lock is taken here, so a sink used from several threads must do its own locking.
void Logger::Log(int level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!Enabled(level)) return;
  out_(level, FormatRecord(clock_->Now(), level, msg, attrs));
}

std::shared_ptr<Logger> NewTestLogger(std::function<void(std::string_view line)> sink, int level,
                                      std::shared_ptr<const base::Clock> clock) {
  struct Shared {
    std::mutex mu;
    std::function<void(std::string_view)> sink;
  };
  // Held by pointer because a mutex cannot be copied, while copies of the sink must share one
  // lock.
  auto shared = std::make_shared<Shared>();
  shared->sink = std::move(sink);
  Sink out = [shared](std::string_view bytes) {
    if (!bytes.empty() && bytes.back() == '\n') bytes.remove_suffix(1);
    // `sink` runs under this lock, so lines arrive one at a time; it must not log through the same
    // logger, as the mutex is not recursive.
    std::lock_guard lock(shared->mu);
    if (shared->sink) shared->sink(bytes);
  };
  return std::make_shared<Logger>(std::move(out), std::make_shared<const std::atomic<int>>(level),
                                  std::move(clock));
}

std::shared_ptr<Logger> Discard() {
  // One instance for all callers, created on first use. With no sink, Enabled is false at every
  // level, so kError here lets nothing through.
  static const std::shared_ptr<Logger> kDiscard =
      std::make_shared<Logger>(Sink(), std::make_shared<const std::atomic<int>>(kError));
  return kDiscard;
}

}  // namespace kiv::logging
