#include "agent/options.h"

namespace kiv::cli {

namespace {

// Accepts just these spellings, so "yes" or "tRUE" fails; out is written only on success.
bool ParseBool(const std::string& v, bool& out) {
  static const char* const kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue) {
    if (v == t) return out = true, true;
  }
  for (const char* f : kFalse) {
    if (v == f) return out = false, true;
  }
  return false;
}

}  // namespace

ParseResult Parse(const std::vector<std::string>& argv) {
  ParseResult res;
  size_t i = 0;
  for (; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a.size() < 2 || a[0] != '-') break;  // "-" alone and non-options end the options
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the options and is dropped
      ++i;
      break;
    }
    std::string name = a.substr(dashes);
    // Catches a third dash and a missing name, as in "---x" or "-=1".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      res.kind = ParseResult::Kind::kError;
      res.message = "bad flag syntax: " + a;
      return res;
    }
    std::string value;
    bool has_value = false;
    // Splits at the first '=' only: "-config=a=b" gives the value "a=b".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      res.kind = ParseResult::Kind::kHelp;
      return res;
    }
    if (name == "version" || name == "minimized") {
      // A bare flag means true; "-version=false" turns it off again.
      bool b = true;
      if (has_value && !ParseBool(value, b)) {
        res.kind = ParseResult::Kind::kError;
        res.message = "invalid boolean value \"" + value + "\" for -" + name + ": parse error";
        return res;
      }
      (name == "version" ? res.options.version : res.options.minimized) = b;
      continue;
    }
    if (name == "config") {
      if (!has_value) {
        if (i + 1 >= argv.size()) {
          res.kind = ParseResult::Kind::kError;
          res.message = "flag needs an argument: -config";
          return res;
        }
        // Takes the next argument whatever it looks like, even one with a dash, and moves i so the
        // loop does not read it again.
        value = argv[++i];
      }
      res.options.config = value;
      continue;
    }
    res.kind = ParseResult::Kind::kError;
    res.message = "flag provided but not defined: -" + name;
    return res;
  }
  res.options.args.assign(argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end());
  return res;
}

std::string Usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -config string\n"
         "    \t配置文件路径（默认：用户配置目录下的 config.json）\n"
         "  -minimized\n"
         "    \t以最小化（仅托盘）方式启动\n"
         "  -version\n"
         "    \t显示版本号后退出\n";
}

std::string FindLink(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a.starts_with("nats://")) return a;
  }
  return {};
}

}  // namespace kiv::cli
