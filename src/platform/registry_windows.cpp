/*
 * Converts text for the registry calls, words their errors and writes string values.
 */
#include "platform/registry_windows.h"

namespace kiv::platform {

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// Registry calls return their status directly, so the code is passed in rather than read from
// GetLastError.
base::Error RegistryError(const std::string& what, LONG code) {
  return base::Error(what + ": Windows error " + std::to_string(code));
}

LONG SetString(HKEY key, const std::wstring& name, const std::wstring& value) {
  // The size is in bytes and counts the terminator: "ab" is stored as 6.
  return ::RegSetValueExW(key, name.empty() ? nullptr : name.c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

}  // namespace kiv::platform
