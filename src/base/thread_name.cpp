#include "base/thread_name.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace kiv::base {

std::string CutName(std::string_view name, size_t max_bytes) {
  if (name.size() <= max_bytes) return std::string(name);
  size_t n = max_bytes;
  // A continuation byte right after the cut means the last character kept is partial.
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return std::string(name.substr(0, n));
}

void SetThreadName(std::string_view name) {
#ifdef _WIN32
  // Looked up at run time: older systems lack it.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set = [] {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    FARPROC p = kernel != nullptr ? GetProcAddress(kernel, "SetThreadDescription") : nullptr;
    return reinterpret_cast<SetDescription>(reinterpret_cast<void*>(p));
  }();
  if (set == nullptr || name.empty()) return;
  const int n = MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
  if (n <= 0) return;
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), wide.data(), n);
  set(GetCurrentThread(), wide.c_str());
#else
  // Linux refuses names over 15 bytes outright.
  const std::string cut = CutName(name, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
#endif
}

}  // namespace kiv::base
