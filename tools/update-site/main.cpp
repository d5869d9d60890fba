// kiv-update-site: an update site for the agent, serving a releases folder.
//   kiv-update-site serve --dir DIR [--listen 127.0.0.1:8090] [--public-url URL]
//   kiv-update-site add --dir DIR --file EXE --version V [--notes TEXT] [--title TEXT]
//                       [--prerelease] [--app ID] [--os OS] [--arch ARCH] [--key FILE]
// `serve` runs until SIGINT or SIGTERM. `add` signs with --key, by default the private
// key of the build this program belongs to.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "site.h"

namespace {

#ifdef KIV_UPDATE_PRIVATE_KEY_FILE
constexpr const char* kDefaultKey = KIV_UPDATE_PRIVATE_KEY_FILE;
#else
constexpr const char* kDefaultKey = "";
#endif

int Usage(const char* argv0) {
  std::fprintf(stderr,
               "用法：%s serve --dir DIR [--listen host:port] [--public-url URL]\n"
               "      %s add --dir DIR --file EXE --version V [--notes TEXT] [--title TEXT] [--prerelease]\n"
               "             [--app ID] [--os OS] [--arch ARCH] [--key FILE]\n",
               argv0, argv0);
  return 2;
}

// "--name value" and "--name=value"; flags listed in `bare` take no value.
bool ParseArgs(int argc, char** argv, int from, std::map<std::string, std::string>& out) {
  for (int i = from; i < argc; ++i) {
    std::string a = argv[i];
    if (!a.starts_with("--")) return false;
    a = a.substr(2);
    if (auto eq = a.find('='); eq != std::string::npos) {
      out[a.substr(0, eq)] = a.substr(eq + 1);
    } else if (a == "prerelease") {
      out[a] = "true";
    } else if (i + 1 < argc) {
      out[a] = argv[++i];
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage(argv[0]);
  std::string cmd = argv[1];
  std::map<std::string, std::string> args;
  if (!ParseArgs(argc, argv, 2, args)) return Usage(argv[0]);
  auto arg = [&](const char* k, std::string def = "") { return args.count(k) ? args[k] : def; };

  auto level = std::make_shared<std::atomic<int>>(kiv::logging::kInfo);
  auto log = std::make_shared<kiv::logging::Logger>(
      [](std::string_view bytes) { std::fwrite(bytes.data(), 1, bytes.size(), stderr); }, level);

  if (cmd == "add") {
    kiv::updatesite::AddOptions o;
    o.dir = arg("dir");
    o.file = arg("file");
    o.version = arg("version");
    o.notes = arg("notes");
    o.title = arg("title");
    o.prerelease = arg("prerelease") == "true";
    o.app_id = arg("app", o.app_id);
    o.os = arg("os", o.os);
    o.arch = arg("arch", o.arch);
    o.key = arg("key", kDefaultKey);
    if (o.dir.empty() || o.file.empty() || o.version.empty()) return Usage(argv[0]);
    if (o.key.empty()) {
      std::fprintf(stderr, "这个构建没有自己的私钥，请用 --key 指定\n");
      return 2;
    }
    auto rel = kiv::updatesite::AddRelease(o);
    if (!rel) {
      std::fprintf(stderr, "%s\n", rel.error().Text().c_str());
      return 1;
    }
    std::printf("%s %s %s %lld\n", rel->file.c_str(), rel->version.c_str(), rel->sha256.c_str(),
                static_cast<long long>(rel->size));
    return 0;
  }
  if (cmd != "serve" || arg("dir").empty()) return Usage(argv[0]);

  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);

  kiv::updatesite::Server server({arg("dir"), arg("listen", "127.0.0.1:8090"), arg("public-url")}, log);
  if (auto r = server.Start(); !r) {
    log->Error("更新站点启动失败", {{"error", r.error()}});
    return 1;
  }
  // The address actually listened on, for scripts that asked for port 0.
  std::printf("%s\n", server.Addr().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&quit, &sig);
  server.Stop();
  return 0;
}
