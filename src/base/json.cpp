/*
 * Reads and writes JSON on top of Boost.JSON. For reading, Parse builds a tree and DecodeObject
 * passes its members to the matching field readers, while Valid checks a text without building
 * anything. For writing, Write renders a finished tree and Writer appends piece by piece to a
 * string. Both ways of writing send strings through AppendString, so the escaping is the same
 * everywhere.
 */
#include "base/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/strings.h"

namespace kiv::base::json {

namespace bj = boost::json;

// The whole text has to be one JSON value; anything but whitespace after it is an error. The error
// carries only the parser's message, without a position.
Result<bj::value> Parse(std::string_view text) {
  boost::system::error_code ec;
  bj::value v = bj::parse(bj::string_view(text.data(), text.size()), ec);
  if (ec) return Fail(ec.message());
  return v;
}

namespace {

// Accepts any JSON text and builds nothing.
struct NullHandler {
  // size_t(-1) is the largest value of the type, so the handler sets no size limits of its own;
  // nesting is limited by max_depth in Valid.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  // Returning true tells the parser to continue; the same goes for all the handlers below.
  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return true; }
  bool on_object_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_key_part(bj::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_key(bj::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string_part(bj::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_number_part(bj::string_view, boost::system::error_code&) { return true; }
  bool on_int64(int64_t, bj::string_view, boost::system::error_code&) { return true; }
  bool on_uint64(uint64_t, bj::string_view, boost::system::error_code&) { return true; }
  bool on_double(double, bj::string_view, boost::system::error_code&) { return true; }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(bj::string_view, boost::system::error_code&) { return true; }
  bool on_comment(bj::string_view, boost::system::error_code&) { return true; }
};

}  // namespace

bool Valid(std::string_view text, std::size_t max_depth) {
  bj::parse_options opt;
  opt.max_depth = max_depth;
  bj::basic_parser<NullHandler> p(opt);
  boost::system::error_code ec;
  // The false says that no more input follows, so a text that breaks off in the middle is an error
  // instead of a wait for the rest.
  std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  // The length check catches trailing text: for "{} x" the parser finishes the object without an
  // error but leaves characters unread.
  return !ec && n == text.size() && p.done();
}

bool KeyEquals(std::string_view a, std::string_view b) { return base::EqualFold(a, b); }

// Keys match without regard to case, so one object can hold several matches. The last wins:
// {"Port":1,"port":2} gives 2. The pointer refers into obj and is good only while obj is
// unchanged.
const bj::value* Find(const bj::object& obj, std::string_view key) {
  const bj::value* found = nullptr;
  for (const auto& m : obj) {
    if (KeyEquals(std::string_view(m.key().data(), m.key().size()), key)) found = &m.value();
  }
  return found;
}

static std::string_view KindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
  }
  return "value";
}

static Error TypeError(std::string_view key, const bj::value& v, std::string_view want) {
  return Error("字段 " + std::string(key) + " 类型错误：需要" + std::string(want) + "，实际为 " +
               std::string(KindName(v)));
}

// Null counts as absent, here and in the other readers: out keeps what it held, so a default set
// by the caller survives. A type error leaves out untouched too.
Result<void> ReadString(const bj::value& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(TypeError(key, v, "字符串"));
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

Result<void> ReadBool(const bj::value& v, std::string_view key, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return Fail(TypeError(key, v, "布尔值"));
  out = v.get_bool();
  return {};
}

// Shared by the 32-bit and 64-bit readers; T sets the accepted range. out is written only when the
// value fits.
template <typename T>
static Result<void> ReadInt(const bj::value& v, std::string_view key, T& out) {
  if (v.is_null()) return {};
  auto range_error = [&](std::string shown) {
    return Fail("字段 " + std::string(key) + " 取值超出整数范围：" + shown);
  };
  switch (v.kind()) {
    case bj::kind::int64: {
      int64_t n = v.get_int64();
      // For a 32-bit T, 3000000000 arrives here as a valid int64 and is refused rather than cut
      // down.
      if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
        return range_error(std::to_string(n));
      out = static_cast<T>(n);
      return {};
    }
    case bj::kind::uint64:
      // The parser uses uint64 only for numbers above the int64 maximum, so none of them can fit
      // either T.
      return range_error(std::to_string(v.get_uint64()));
    case bj::kind::double_: {
      // The parser turns fractions, exponents and huge integers into doubles; none
      // of them is an integer value the record can hold exactly.
      double d = v.get_double();
      // 1.5 changes under trunc and is reported as a fraction; 1e20 is whole and gets the range
      // message instead.
      if (std::trunc(d) != d) return Fail("字段 " + std::string(key) + " 需要整数，实际为小数：" + bj::serialize(v));
      return range_error(bj::serialize(v));
    }
    default:
      return Fail(TypeError(key, v, "整数"));
  }
}

Result<void> ReadInt32(const bj::value& v, std::string_view key, int32_t& out) { return ReadInt(v, key, out); }
Result<void> ReadInt64(const bj::value& v, std::string_view key, int64_t& out) { return ReadInt(v, key, out); }

// Null decodes like an empty object, and keys without a matching field are ignored. Members are
// handled in document order and the first failing reader ends the work, so fields read before it
// keep their new values.
Result<void> DecodeObject(const bj::value& v, std::span<const Field> fields) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail("需要 JSON 对象，实际为 " + std::string(KindName(v)));
  for (const auto& m : v.get_object()) {
    std::string_view k(m.key().data(), m.key().size());
    for (const auto& f : fields) {
      if (KeyEquals(k, f.key)) {
        if (auto r = f.read(m.value()); !r) return r;
        // At most one field takes each member: the first in the list whose key matches.
        break;
      }
    }
  }
  return {};
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
static size_t Utf8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The bounds test makes a sequence cut off at the end of the text invalid instead of reading
  // past it.
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = b(i + 1);
    // 0xF0 followed by a byte below 0x90 would encode something under U+10000, which fits in three
    // bytes; 0xF4 followed by one above 0x8F would pass U+10FFFF, the last code point.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

namespace {

struct Escape {
  char text[7];
  unsigned char size;
};

// Computed at compile time, with one entry for each ASCII character.
constexpr std::array<Escape, 0x80> kEscapes = [] {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<Escape, 0x80> t{};
  auto set = [&](unsigned char c, std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) t[c].text[i] = text[i];
    t[c].size = static_cast<unsigned char>(text.size());
  };
  auto set_u = [&](unsigned char c) {
    const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    set(c, std::string_view(u, sizeof u));
  };
  for (unsigned char c = 0; c < 0x20; ++c) set_u(c);
  // Keeps these three from being read as markup when the JSON is placed inside an HTML page.
  for (unsigned char c : {'<', '>', '&'}) set_u(c);
  set('"', "\\\"");
  set('\\', "\\\\");
  set('\n', "\\n");
  set('\r', "\\r");
  set('\t', "\\t");
  set('\b', "\\b");
  set('\f', "\\f");
  return t;
}();

}  // namespace

// An empty result means no escape. Bytes from 0x80 up give that as well, since they make sense
// only as part of a UTF-8 sequence, which AppendString checks itself.
std::string_view EscapeOf(unsigned char c) {
  if (c >= kEscapes.size()) return {};
  return {kEscapes[c].text, kEscapes[c].size};
}

// The caller must have recognised the sequence already: U+2028 is E2 80 A8 and U+2029 is E2 80 A9,
// so the last byte alone tells them apart.
std::string_view LineSeparatorEscape(unsigned char last_byte) { return last_byte == 0xA8 ? "\\u2028" : "\\u2029"; }

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  auto flush = [&](size_t end) { out.append(s.data() + start, end - start); };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (std::string_view esc = EscapeOf(c); !esc.empty()) {
        flush(i);
        out.append(esc);
        start = i + 1;
      }
      ++i;
      continue;
    }
    size_t n = Utf8Length(s, i);
    if (n == 0) {
      flush(i);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source; escape them like the writers
    // that browsers' scripts are used to.
    if (n == 3 && static_cast<unsigned char>(s[i]) == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush(i);
      out.append(LineSeparatorEscape(static_cast<unsigned char>(s[i + 2])));
      start = i + 3;
    }
    i += n;
  }
  flush(s.size());
  out.push_back('"');
}

// depth is the level of v itself, and its children go one deeper. With indent 2, {"a":[1]} puts
// the key after 2 spaces and the 1 after 4; indent 0 writes no line breaks or spaces at all. It
// recurses once per nesting level.
static void WriteValue(std::string& out, const bj::value& v, int indent, int depth) {
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  switch (v.kind()) {
    case bj::kind::null: out.append("null"); break;
    case bj::kind::bool_: out.append(v.get_bool() ? "true" : "false"); break;
    case bj::kind::int64: out.append(std::to_string(v.get_int64())); break;
    case bj::kind::uint64: out.append(std::to_string(v.get_uint64())); break;
    case bj::kind::double_: out.append(bj::serialize(v)); break;
    case bj::kind::string: {
      const auto& s = v.get_string();
      AppendString(out, std::string_view(s.data(), s.size()));
      break;
    }
    case bj::kind::array: {
      const auto& a = v.get_array();
      // Empty arrays, and empty objects below, stay on one line even when indenting.
      if (a.empty()) { out.append("[]"); break; }
      out.push_back('[');
      bool first = true;
      for (const auto& e : a) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(depth + 1);
        WriteValue(out, e, indent, depth + 1);
      }
      if (indent) newline(depth);
      out.push_back(']');
      break;
    }
    case bj::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) { out.append("{}"); break; }
      out.push_back('{');
      bool first = true;
      for (const auto& m : o) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(depth + 1);
        AppendString(out, std::string_view(m.key().data(), m.key().size()));
        out.append(indent ? ": " : ":");
        WriteValue(out, m.value(), indent, depth + 1);
      }
      if (indent) newline(depth);
      out.push_back('}');
      break;
    }
  }
}

std::string Write(const bj::value& v, int indent) {
  std::string out;
  WriteValue(out, v, indent, 0);
  return out;
}

// Called before every key and value. need_comma_ says whether something precedes at this level:
// for an array of 1 and 2, the bracket clears it, 1 goes out bare and sets it, and 2 gets the
// comma, giving [1,2].
void Writer::Separate() {
  if (need_comma_) out_.push_back(',');
  need_comma_ = true;
}

Writer& Writer::BeginObject() { Separate(); out_.push_back('{'); need_comma_ = false; return *this; }
// One flag is enough without a stack: once a container closes, the level around it has at least
// one element, so the next sibling needs a comma. Matching each Begin with its End is up to the
// caller.
Writer& Writer::EndObject() { out_.push_back('}'); need_comma_ = true; return *this; }
Writer& Writer::BeginArray() { Separate(); out_.push_back('['); need_comma_ = false; return *this; }
Writer& Writer::EndArray() { out_.push_back(']'); need_comma_ = true; return *this; }

// Clears the flag after the colon, so that the value follows without a comma. In an object, each
// key must be followed by exactly one value.
Writer& Writer::Key(std::string_view k) {
  Separate();
  AppendString(out_, k);
  out_.push_back(':');
  need_comma_ = false;
  return *this;
}

Writer& Writer::String(std::string_view s) { Separate(); AppendString(out_, s); return *this; }

Writer& Writer::Int(int64_t n) {
  Separate();
  // The longest int64, -9223372036854775808, has 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Bool(bool b) { Separate(); out_.append(b ? "true" : "false"); return *this; }
Writer& Writer::Null() { Separate(); out_.append("null"); return *this; }
// Appended without a check: json must be exactly one complete value, or the whole output becomes
// invalid.
Writer& Writer::Raw(std::string_view json) { Separate(); out_.append(json); return *this; }
Writer& Writer::Value(const bj::value& v) { Separate(); WriteValue(out_, v, 0, 0); return *this; }

}  // namespace kiv::base::json
