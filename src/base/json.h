// JSON helpers shared by every module: a strict reader that matches keys without
// regard to ASCII case, and writers that keep key order and escape <, > and & so the
// text is safe to embed in HTML.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/error.h"

namespace kiv::base::json {

// Parses exactly one JSON value; anything after it (but white space) is an error.
Result<boost::json::value> Parse(std::string_view text);

// How deep a message payload may nest and still count as JSON. The pipeline's check
// when a message is stored and the frame writer's check when it is pushed use this one
// bound, so a payload stored as JSON is never turned into text on its way to a page.
// Neither builds the value, so depth costs only the parser's own stack.
inline constexpr std::size_t kMaxPayloadDepth = 4096;

// Whether `text` is exactly one JSON value nested at most `max_depth` deep, without
// building it (no allocation per member). With the default depth it accepts what
// Parse accepts.
bool Valid(std::string_view text, std::size_t max_depth = 32);

// ASCII case-insensitive equality, as the reader matches keys.
bool KeyEquals(std::string_view a, std::string_view b);

// The member whose key matches `key` without regard to case; when several match,
// the last one (the one a decoder applying members in order would keep). Null if none.
const boost::json::value* Find(const boost::json::object& obj, std::string_view key);

// Typed reads into an existing field. A JSON null leaves `out` unchanged. A value of
// another type, a fraction, or an integer out of the target's range is an error that
// names `key`.
Result<void> ReadString(const boost::json::value& v, std::string_view key, std::string& out);
Result<void> ReadBool(const boost::json::value& v, std::string_view key, bool& out);
Result<void> ReadInt32(const boost::json::value& v, std::string_view key, int32_t& out);
Result<void> ReadInt64(const boost::json::value& v, std::string_view key, int64_t& out);

// One field of a record: its key and how to read a value into it.
struct Field {
  std::string_view key;
  std::function<Result<void>(const boost::json::value&)> read;
};

// Applies the members of a JSON object to the fields, in the object's order; keys
// that match no field are ignored. `v` must be an object (null is a no-op).
Result<void> DecodeObject(const boost::json::value& v, std::span<const Field> fields);

// How the writers spell an ASCII byte inside a string literal: the quote, the
// backslash and the control characters as JSON requires, and <, > and & as \u
// escapes so the text is safe to embed in HTML. Empty for a byte that stands as it is
// (and for every byte from 0x80 on).
std::string_view EscapeOf(unsigned char c);
// How they spell U+2028 and U+2029, which end lines in JavaScript source, given the
// last byte of the character's UTF-8 form (0xA8 or 0xA9).
std::string_view LineSeparatorEscape(unsigned char last_byte);

// Appends `s` as a JSON string literal. Invalid UTF-8 becomes U+FFFD.
void AppendString(std::string& out, std::string_view s);

// Serialises `v` keeping the key order of objects. indent = 0 gives the compact
// form; indent = n puts each member on its own line, indented by n blanks per level.
std::string Write(const boost::json::value& v, int indent = 0);

// A compact writer that appends straight to a string, for hot paths (frames, API
// answers) where building a boost::json::value first would be waste.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view s);
  Writer& Int(int64_t n);
  Writer& Bool(bool b);
  Writer& Null();
  // Embeds text that already is one JSON value.
  Writer& Raw(std::string_view json);
  Writer& Value(const boost::json::value& v);

 private:
  void Separate();
  std::string& out_;
  bool need_comma_ = false;
};

}  // namespace kiv::base::json
