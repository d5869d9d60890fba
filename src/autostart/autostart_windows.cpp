/*
 * Log-on start through one value under the current user's Run key, which needs no administrator
 * rights. Enable sets the value, Disable deletes it and Enabled checks for it, each opening the
 * key with only the access it needs.
 */
#include "autostart/autostart.h"
#include "platform/files.h"
#include "platform/registry_windows.h"

namespace kiv::autostart {

namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValue = L"kiv-nats-agent";

class RunKeyManager final : public Manager {
 public:
  base::Result<void> Enable() override {
    auto exe = platform::ExecutablePath();
    if (!exe) return base::Fail(exe.error());
    platform::RegKey key;
    LONG rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, key.out());
    if (rc != ERROR_SUCCESS) return base::Fail(base::Wrap("打开注册表失败：", platform::RegistryError("Run", rc)));
    // The quotes keep a path with spaces, such as one under C:\Program Files, together as one
    // argument. Setting the value again replaces the old command.
    rc = platform::SetString(key.get(), kValue, L"\"" + exe->wstring() + L"\" --minimized");
    if (rc != ERROR_SUCCESS) return base::Fail(platform::RegistryError("set Run value", rc));
    return {};
  }

  base::Result<void> Disable() override {
    platform::RegKey key;
    LONG rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, key.out());
    // No Run key means no entry, so this is success, whereas Enable reports the same condition as
    // an error because it opens the key without creating it.
    if (rc == ERROR_FILE_NOT_FOUND) return {};
    if (rc != ERROR_SUCCESS) return base::Fail(platform::RegistryError("open Run", rc));
    rc = ::RegDeleteValueW(key.get(), kValue);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return base::Fail(platform::RegistryError("delete Run value", rc));
    return {};
  }

  bool Enabled() override {
    platform::RegKey key;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS) return false;
    DWORD type = 0;
    DWORD size = 0;
    // Passes no data buffer: only existence and type are checked, and the command is not read. A
    // value of another type than REG_SZ counts as not enabled.
    return ::RegQueryValueExW(key.get(), kValue, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ;
  }
};

}  // namespace

std::unique_ptr<Manager> NewManager() { return std::make_unique<RunKeyManager>(); }

}  // namespace kiv::autostart
