/*
 * Feeds argument lists to the command-line parser and compares the outcome kind and the parsed
 * options, then checks the error texts and the search for a link argument on their own. A flag may
 * have one or two dashes. A text value may follow "=" or be the next argument, while a switch
 * takes a value through "=" alone.
 */
#include <gtest/gtest.h>

#include "agent/options.h"

namespace kiv::cli {
namespace {

using Kind = ParseResult::Kind;

TEST(Options, Table) {
  struct Case {
    std::vector<std::string> argv;
    Kind kind;
    std::string config;
    bool version;
    bool minimized;
    std::vector<std::string> args;
  } cases[] = {
      {{}, Kind::kOk, "", false, false, {}},
      {{"-version"}, Kind::kOk, "", true, false, {}},
      {{"--version"}, Kind::kOk, "", true, false, {}},
      {{"--minimized", "-config", "/x/c.json"}, Kind::kOk, "/x/c.json", false, true, {}},
      {{"--config=/y.json", "-version=false"}, Kind::kOk, "/y.json", false, false, {}},
      // Parsing stops at the first non-option; what follows stays positional.
      {{"nats://h", "-version"}, Kind::kOk, "", false, false, {"nats://h", "-version"}},
      {{"-minimized", "--", "-version"}, Kind::kOk, "", false, true, {"-version"}},
      {{"-", "x"}, Kind::kOk, "", false, false, {"-", "x"}},
      {{"-h"}, Kind::kHelp, "", false, false, {}},
      {{"--help"}, Kind::kHelp, "", false, false, {}},
      {{"-nope"}, Kind::kError, "", false, false, {}},
      {{"-config"}, Kind::kError, "", false, false, {}},
      {{"-version=maybe"}, Kind::kError, "", false, false, {}},
      {{"---version"}, Kind::kError, "", false, false, {}},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.argv);
    std::string shown;
    for (const auto& a : c.argv) shown += a + " ";
    EXPECT_EQ(r.kind, c.kind) << shown;
    // Help and error rows end here; their remaining columns are fillers, so the options left
    // behind by a refused command line are not pinned.
    if (c.kind != Kind::kOk) continue;
    EXPECT_EQ(r.options.config, c.config) << shown;
    EXPECT_EQ(r.options.version, c.version) << shown;
    EXPECT_EQ(r.options.minimized, c.minimized) << shown;
    EXPECT_EQ(r.options.args, c.args) << shown;
  }
}

TEST(Options, ErrorsSayWhatWasWrong) {
  // The text names the flag with its dash, and for a bad switch value it quotes the value too.
  EXPECT_EQ(Parse({"-nope"}).message, "flag provided but not defined: -nope");
  EXPECT_EQ(Parse({"-config"}).message, "flag needs an argument: -config");
  EXPECT_EQ(Parse({"-version=maybe"}).message, "invalid boolean value \"maybe\" for -version: parse error");
}

TEST(Options, FindLinkTakesTheFirstExactNatsPrefix) {
  EXPECT_EQ(FindLink({"x", "NATS://a", "nats:/b", "nats://first", "nats://second"}), "nats://first");
  EXPECT_EQ(FindLink({"x"}), "");
}

}  // namespace
}  // namespace kiv::cli
