// Whether a Windows test program runs under Wine rather than on Windows itself, for the
// few checks whose timing Wine does not keep.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

namespace kiv::testing {

inline bool UnderWine() {
#ifdef _WIN32
  // Wine's ntdll exports its version; Windows' has no such entry.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace kiv::testing
