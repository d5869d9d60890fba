/*
 * Runs tables of byte strings through the case-insensitive comparison and trimming helpers. A row
 * goes to the related functions together, so one input shows where their answers part. Folding
 * covers ASCII letters alone, and trimming takes a set of bytes, not a fixed sequence.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kiv::base {
namespace {

using namespace std::string_view_literals;

TEST(Strings, AsciiLowerChangesOnlyAsciiLetters) {
  // '@', '[', '`' and '{' are the bytes just outside the two letter ranges, so a range check that
  // is off by one would change one of them.
  EXPECT_EQ(AsciiLower("Content-LENGTH: 5 @[`{"), "content-length: 5 @[`{");
  // Bytes of UTF-8 text and the neighbours of 'A'..'Z' stay as they are.
  const std::string utf8 = "Ä\xC3\x84\xFF";
  EXPECT_EQ(AsciiLower(utf8), utf8);
  EXPECT_EQ(AsciiLower(""), "");
}

TEST(Strings, FoldedComparisons) {
  struct Case {
    std::string_view a, b;
    bool equal, prefix, contains;
  } cases[] = {
      {"Bytes", "bytes", true, true, true},
      {"bytes", "BYTES", true, true, true},
      {"bytes=0-1", "BYTES", false, true, true},
      {"x-bytes", "bytes", false, false, true},
      {"byte", "bytes", false, false, false},
      {"", "", true, true, true},
      {"abc", "", false, true, true},
      // '@' and '`' sit next to the letters; they are not folded onto them.
      {"@", "`", false, false, false},
      {"\xC3\x84", "\xC3\xA4", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    // The second argument is the prefix or the needle: "bytes=0-1" starts with "BYTES" without
    // being equal to it, and an empty one is found in "abc".
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal);
    EXPECT_EQ(HasPrefixFold(c.a, c.b), c.prefix);
    EXPECT_EQ(ContainsFold(c.a, c.b), c.contains);
  }
}

TEST(Strings, TrimTakesOnlyTheGivenBytesFromTheEnds) {
  struct Case {
    std::string_view in, chars, left, right, both;
  } cases[] = {
      {" \t a b \t ", kBlanks, "a b \t ", " \t a b", "a b"},
      {"\r\n a \v\f", kWhiteSpace, "a \v\f", "\r\n a", "a"},
      {"\r\n a \v\f", kBlanks, "\r\n a \v\f", "\r\n a \v\f", "\r\n a \v\f"},
      {" \t\n", kWhiteSpace, "", "", ""},
      {"", kWhiteSpace, "", "", ""},
      {"a\0"sv, " "sv, "a\0"sv, "a\0"sv, "a\0"sv},
      {"xxaxx", "x", "axx", "xxa", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(TrimLeft(c.in, c.chars), c.left);
    EXPECT_EQ(TrimRight(c.in, c.chars), c.right);
    EXPECT_EQ(Trim(c.in, c.chars), c.both);
  }
  // White space is the default.
  EXPECT_EQ(Trim("\f x \v"), "x");
}

}  // namespace
}  // namespace kiv::base
