#include <windows.h>

#include "openbrowser/openbrowser.h"
#include "platform/registry_windows.h"

namespace kiv::openbrowser {

base::Result<void> Open(const std::string& url) {
  // The URL is one quoted argument; quotes inside it would end it early.
  if (url.find('"') != std::string::npos) return base::Fail("地址含有引号：" + url);
  std::wstring cmd = L"rundll32 url.dll,FileProtocolHandler \"" + platform::Wide(url) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    return base::Fail("rundll32: Windows error " + std::to_string(::GetLastError()));
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

}  // namespace kiv::openbrowser
