// Entry point: one running agent per configuration directory.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "agent/options.h"
#include "app/app.h"
#include "buildinfo/buildinfo.h"
#include "config/config.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/resources.h"
#include "singleinstance/singleinstance.h"
#include "tray/tray.h"
#include "urischeme/urischeme.h"

namespace {

using namespace kiv;

// Messages written before (or outside) the log manager: standard error only, with
// the local date and time in front.
void Say(const std::string& msg) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = std::string(stamp) + " " + msg + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

[[noreturn]] void Fatal(const std::string& msg) {
  Say(msg);
  std::exit(1);
}

// A nats:// link always replaces all four connection credentials.
base::Result<void> applyNatsURL(const std::string& cfg_path, const std::string& link) {
  auto info = urischeme::ParseNats(link);
  if (!info) return base::Fail(info.error());
  const std::filesystem::path cfg_file = platform::PathFromUtf8(cfg_path);
  auto cfg = config::Load(cfg_file);
  if (!cfg) return base::Fail(cfg.error());
  cfg->natsUrl = info->URL;
  cfg->natsUser = info->User;
  cfg->natsPassword = info->Password;
  cfg->natsToken.clear();
  return config::Save(*cfg, cfg_file);
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // glibc gives each busy thread an arena of its own, up to eight per core, and every
  // arena keeps what its thread freed. With a writer and a puller per session that
  // made the resident size under load half as large again; four arenas cost no
  // measurable throughput.
  mallopt(M_ARENA_MAX, 4);
#endif
  // Before any thread exists, so the quit signals reach only the run loop.
  tray::PrepareProcess();
  // Every page holds a socket: a soft limit of 1024 ran out with a thousand pages
  // while the system allowed far more.
  if (auto r = platform::RaiseDescriptorLimit(); !r) Say("提高文件描述符上限失败：" + r.error().Text());

  const std::vector<std::string> args = platform::CommandLineArgs(argc, argv);
  const std::string program =
      args.empty() ? "kiv-nats-agent" : platform::PathToUtf8(platform::PathFromUtf8(args[0]).filename());
  auto parsed = cli::Parse(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
  if (parsed.kind == cli::ParseResult::Kind::kHelp) {
    std::cerr << cli::Usage(program);
    return 0;
  }
  if (parsed.kind == cli::ParseResult::Kind::kError) {
    std::cerr << parsed.message << "\n" << cli::Usage(program);
    return 2;
  }
  const cli::Options& opts = parsed.options;

  if (opts.version) {
    std::cerr << buildinfo::Version << "\n";
    return 0;
  }

  const std::string link = cli::FindLink(opts.args);

  std::string cfg_path = opts.config;
  if (cfg_path.empty()) {
    auto p = config::DefaultPath();
    if (!p) Fatal("获取配置路径失败：" + p.error().Text());
    cfg_path = platform::PathToUtf8(*p);
  }
  const std::string lock_path = platform::JoinPath(platform::DirName(cfg_path), "agent.lock");

  base::Result<singleinstance::Release> lock;
  if (auto w = platform::GetEnv("KIV_WAIT_PID"); w && !w->empty()) {
    Say("检测到重启拉起，等待旧实例退出...");
    lock = singleinstance::AcquireWait(lock_path, std::chrono::seconds(30), std::chrono::milliseconds(0));
  } else {
    lock = singleinstance::Acquire(lock_path);
  }
  if (!lock) {
    if (lock.error().Is(singleinstance::ErrAlreadyRunning())) {
      Say("已有实例在运行，本次启动退出");
    } else {
      Say("获取单实例锁失败：" + lock.error().Text());
    }
    return 0;
  }

  // The restart and the end of main may both call it; the unlock happens once.
  auto once = std::make_shared<std::once_flag>();
  auto release = [once, inner = std::move(*lock)] { std::call_once(*once, inner); };

  if (!link.empty()) {
    if (auto r = applyNatsURL(cfg_path, link); !r) Say("解析 nats:// 地址失败：" + r.error().Text());
  }

  if (auto exe = platform::ExecutablePath()) {
    if (auto r = urischeme::Register(platform::PathToUtf8(*exe)); !r) Say("注册 nats:// 协议失败：" + r.error().Text());
  }

  auto app = app::App::New(cfg_path);
  if (!app) Fatal("启动失败：" + app.error().Text());
  (*app)->SetLockRelease(release);

  if (auto r = (*app)->Run(); !r) Fatal("运行失败：" + r.error().Text());
  app->reset();
  release();
  return 0;
}
