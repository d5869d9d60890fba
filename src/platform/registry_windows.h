// Small helpers for values under HKEY_CURRENT_USER (Windows only).
#pragma once

#include <windows.h>

#include <string>

#include "base/error.h"

namespace kiv::platform {

std::wstring Wide(const std::string& utf8);
base::Error RegistryError(const std::string& what, LONG code);

// An open registry key, closed when it goes out of scope.
class RegKey {
 public:
  RegKey() = default;
  ~RegKey() {
    if (key_) ::RegCloseKey(key_);
  }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// Writes a string value (REG_SZ); an empty name is the key's default value.
LONG SetString(HKEY key, const std::wstring& name, const std::wstring& value);

}  // namespace kiv::platform
