/*
 * Log-on start through a single .desktop file whose presence is the whole state. Enable writes it,
 * Disable removes it and Enabled tries to read it, so all three have to build the same directory
 * and file name.
 */
#include <unistd.h>

#include <cerrno>

#include "autostart/autostart.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kiv::autostart {

namespace {

// The desktop session starts every entry in $XDG_CONFIG_HOME/autostart at log-on.
class XdgManager final : public Manager {
 public:
  base::Result<void> Enable() override {
    auto exe = platform::ExecutablePath();
    if (!exe) return base::Fail(exe.error());
    auto dir = Dir();
    if (!dir) return base::Fail(base::Wrap("打开自启动目录失败：", dir.error()));
    if (auto r = platform::MakeDirs(*dir); !r) return base::Fail(base::Wrap("打开自启动目录失败：", r.error()));
    // The path is quoted so that /opt/my app/agent stays one argument, followed by --minimized.
    const std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=KIV 本地消息代理\n"
        "Exec=" + platform::DesktopExecQuote(exe->string()) + " --minimized\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    // Writes the entry anew on every call, so enabling again after the program has moved updates
    // the command.
    return platform::ReplaceFile(platform::JoinPath(*dir, "kiv-nats-agent.desktop"), entry);
  }

  base::Result<void> Disable() override {
    auto dir = Dir();
    if (!dir) return base::Fail(dir.error());
    const std::string path = platform::JoinPath(*dir, "kiv-nats-agent.desktop");
    // A missing file (ENOENT) or a path component that is not a directory (ENOTDIR) means there is
    // no entry to remove, which counts as success.
    if (unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
      return base::Fail(base::ErrnoError("unlink " + path, errno));
    }
    return {};
  }

  bool Enabled() override {
    auto dir = Dir();
    if (!dir) return false;
    auto content = platform::ReadFile(platform::JoinPath(*dir, "kiv-nats-agent.desktop"));
    // Both layers must hold: the read worked and it yielded content. A read error therefore counts
    // as not enabled.
    return content && content->has_value();
  }

 private:
  static base::Result<std::string> Dir() {
    auto cfg = platform::UserConfigDir();
    if (!cfg) return base::Fail(cfg.error());
    return platform::JoinPath(cfg->string(), "autostart");
  }
};

}  // namespace

std::unique_ptr<Manager> NewManager() { return std::make_unique<XdgManager>(); }

}  // namespace kiv::autostart
