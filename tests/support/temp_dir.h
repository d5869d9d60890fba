// A temporary directory removed with everything in it when the test ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

namespace kiv::testing {

// Paths are UTF-8 text in the tests as in the agent.
inline std::string Utf8Path(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

class TempDir {
 public:
  TempDir() {
#ifdef _WIN32
    // No mkdtemp: a random name, taken only if it did not exist yet.
    std::random_device rd;
    for (int i = 0; i < 100 && path_.empty(); ++i) {
      const auto p = std::filesystem::temp_directory_path() / ("kiv-test-" + std::to_string(rd()));
      std::error_code ec;
      if (std::filesystem::create_directory(p, ec)) path_ = Utf8Path(p);
    }
#else
    std::string tmpl = (std::filesystem::temp_directory_path() / "kiv-test-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    if (made) path_ = made;
#endif
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(std::filesystem::path(std::u8string(path_.begin(), path_.end())), ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    old_ = Get(name);
    Set(name, value);
  }
  // Removes the variable for the life of the object.
  explicit ScopedEnv(const char* name) : name_(name) {
    old_ = Get(name);
    Unset(name);
  }
  ~ScopedEnv() {
    if (old_) Set(name_, *old_);
    else Unset(name_);
  }

 private:
#ifdef _WIN32
  static std::wstring Wide(const std::string& s) {
    return std::filesystem::path(std::u8string(s.begin(), s.end())).wstring();
  }
  static std::optional<std::string> Get(const char* name) {
    const wchar_t* v = _wgetenv(Wide(name).c_str());
    if (v == nullptr) return std::nullopt;
    return Utf8Path(std::filesystem::path(v));
  }
  static void Set(const char* name, const std::string& value) { _wputenv_s(Wide(name).c_str(), Wide(value).c_str()); }
  // An empty value removes the variable on Windows.
  static void Unset(const char* name) { _wputenv_s(Wide(name).c_str(), L""); }
#else
  static std::optional<std::string> Get(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }
  static void Set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }
  static void Unset(const char* name) { unsetenv(name); }
#endif

  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace kiv::testing
