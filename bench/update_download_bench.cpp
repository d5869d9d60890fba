// The updater's download path against `curl -o` of the same package from the same local
// site, and the memory it takes while downloading (the package is streamed, so it should
// stay near the idle figure). Not a timed test: it prints figures and ratios.
//   update_download_bench [--mib 100] [--rounds 3]   (--help for the options)
// Files go to a folder under $KIV_BENCH_DIR, or the current directory, removed at the end.
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "site.h"
#include "updater/updater.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// An ELF x86-64 header and then bytes that do not compress.
void WritePackage(const fs::path& p, size_t bytes) {
  std::ofstream out(p, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (size_t done = 0; done < bytes; done += block.size()) {
    randombytes_buf(block.data(), block.size());
    if (done == 0) {
      std::string head(64, '\0');
      head.replace(0, 4, "\x7f" "ELF");
      head[4] = 2, head[5] = 1, head[6] = 1, head[16] = 3, head[18] = 62;
      block.replace(0, 64, head);
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - done)));
  }
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 100;
  int rounds = 3;
  const char* usage =
      "usage: update_download_bench [--mib N] [--rounds N]\n"
      "  --mib N     package size in MiB (default 100)\n"
      "  --rounds N  downloads by the updater and by curl, each (default 3); medians are printed\n"
      "Files go to a folder under $KIV_BENCH_DIR (a real disk), or the current directory.\n";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(usage, stdout);
      return 0;
    }
    if ((a == "--mib" || a == "--rounds") && i + 1 < argc) {
      if (a == "--mib") mib = std::stoul(argv[i + 1]);
      if (a == "--rounds") rounds = std::stoi(argv[i + 1]);
      ++i;
      continue;
    }
    std::fputs(usage, stderr);
    return 2;
  }
  if (mib == 0 || rounds <= 0) {
    std::fputs(usage, stderr);
    return 2;
  }
  if (sodium_init() < 0) return 1;
  const char* base_dir = std::getenv("KIV_BENCH_DIR");
  fs::path dir = fs::path(base_dir ? base_dir : ".") / ("update-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "bin");
  struct Cleanup {
    fs::path d;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(d, ec);
    }
  } cleanup{dir};

  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  char hex[sizeof sk * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, sk, sizeof sk);
  std::ofstream(dir / "publisher.key") << hex << "\n";
  WritePackage(dir / "build", mib << 20);

  kiv::updatesite::AddOptions add;
  add.dir = dir / "releases";
  add.file = dir / "build";
  add.version = "1.0.19";
  add.key = dir / "publisher.key";
  auto rel = kiv::updatesite::AddRelease(add);
  if (!rel) {
    std::fprintf(stderr, "%s\n", rel.error().Text().c_str());
    return 1;
  }
  kiv::updatesite::Server site({dir / "releases", "127.0.0.1:0", ""}, kiv::logging::Discard());
  if (auto r = site.Start(); !r) {
    std::fprintf(stderr, "%s\n", r.error().Text().c_str());
    return 1;
  }
  const std::string url = "http://" + site.Addr() + "/files/" + rel->file;

  kiv::updater::PublicKey key;
  std::copy(std::begin(pk), std::end(pk), key.begin());
  std::vector<double> updater_ms, curl_ms;
  long idle_kib = 0, peak_kib = 0;
  for (int round = 0; round < rounds; ++round) {
    // The updater: from the request to the package verified on disk.
    fs::path exe = dir / "bin" / "agent";
    std::ofstream(exe) << "old";
    // Both sides start from a disk with nothing left to write: the package made above, its
    // copy in the releases folder and the last round's files would otherwise be written out
    // during whichever download comes next, and the figures would follow that instead.
    ::sync();
    std::mutex mu;
    std::condition_variable cv;
    Clock::time_point verifying{};
    bool ended = false;
    kiv::updater::Options o;
    o.ExePath = exe.string();
    o.StateDir = (dir / "updates").string();
    o.Version = "1.0.18";
    o.publisher_key = key;
    o.restart_delay = 0ms;
    o.OnStatus = [&](const kiv::updater::Status& s) {
      std::lock_guard lock(mu);
      if (s.Stage == "verifying") verifying = Clock::now();
      if (s.Stage == "failed") ended = true;
      cv.notify_all();
    };
    o.Restart = [] {};
    {
      kiv::updater::Updater u(o);
      long idle = RssKiB();
      std::atomic<bool> sampling{true};
      std::atomic<long> peak{idle};
      std::jthread sampler([&] {
        while (sampling) {
          peak = std::max(peak.load(), RssKiB());
          std::this_thread::sleep_for(10ms);
        }
      });
      auto t0 = Clock::now();
      if (auto r = u.Start({url, "1.0.19", rel->sha256}); !r) {
        std::fprintf(stderr, "%s\n", r.error().Text().c_str());
        return 1;
      }
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return ended; });
      sampling = false;
      if (verifying == Clock::time_point{}) {
        std::fprintf(stderr, "the download failed: %s\n", u.Status().Error.c_str());
        return 1;
      }
      updater_ms.push_back(Millis(verifying - t0));
      // The round that grew most over its own idle figure: later rounds start from a heap
      // that already holds what the first one left, so a figure against their idle hides it.
      if (peak.load() - idle >= peak_kib - idle_kib) {
        idle_kib = idle;
        peak_kib = peak.load();
      }
    }
    for (const auto& e : fs::directory_iterator(dir / "bin")) fs::remove(e.path());

    // The reference: curl writing the same file to the same folder.
    std::string cmd = "curl -s -o '" + (dir / "bin" / "curl.out").string() + "' '" + url + "'";
    ::sync();
    auto t1 = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    curl_ms.push_back(Millis(Clock::now() - t1));
    fs::remove(dir / "bin" / "curl.out");
  }
  std::sort(updater_ms.begin(), updater_ms.end());
  std::sort(curl_ms.begin(), curl_ms.end());
  double u_med = updater_ms[updater_ms.size() / 2], c_med = curl_ms[curl_ms.size() / 2];
  std::printf("package %zu MiB, %d rounds, medians\n", mib, rounds);
  std::printf("| Figure | Updater | Reference | Ratio |\n|---|---|---|---|\n");
  std::printf("| download to a verified file (ms) | %.0f | curl -o %.0f | throughput %.2f |\n", u_med, c_med,
              c_med / u_med);
  std::printf("| RSS while downloading (KiB) | peak %ld | idle %ld | +%ld KiB |\n", peak_kib, idle_kib,
              peak_kib - idle_kib);
  site.Stop();
  return 0;
}
