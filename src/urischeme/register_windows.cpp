#include "platform/registry_windows.h"
#include "urischeme/urischeme.h"

namespace kiv::urischeme {

base::Result<void> Register(const std::string& exe_path) {
  platform::RegKey root;
  LONG rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Classes\\nats", 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              root.out(), nullptr);
  if (rc != ERROR_SUCCESS) return base::Fail(platform::RegistryError("Software\\Classes\\nats", rc));
  // These two only describe the scheme; the command below is what matters.
  platform::SetString(root.get(), L"", L"URL:NATS Protocol");
  platform::SetString(root.get(), L"URL Protocol", L"");

  platform::RegKey cmd;
  rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Classes\\nats\\shell\\open\\command", 0, nullptr, 0,
                         KEY_SET_VALUE, nullptr, cmd.out(), nullptr);
  if (rc != ERROR_SUCCESS) return base::Fail(platform::RegistryError("Software\\Classes\\nats\\shell\\open\\command", rc));
  // The path is quoted so that one with spaces stays a single argument; Windows puts the link in
  // place of %1.
  rc = platform::SetString(cmd.get(), L"", L"\"" + platform::Wide(exe_path) + L"\" \"%1\"");
  if (rc != ERROR_SUCCESS) return base::Fail(platform::RegistryError("set command", rc));
  return {};
}

}  // namespace kiv::urischeme
