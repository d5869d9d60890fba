// What the updater's integration tests share: keys and signatures, packages, gzip, and
// a recorder of the statuses the updater reports.
#pragma once

#include <sodium.h>
#ifndef _WIN32
#include <zlib.h>
#endif

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "updater/signature.h"
#include "updater/types.h"

namespace kiv::testing {

struct KeyPair {
  updater::PublicKey pub{};
  std::string secret;
};

inline KeyPair NewKeyPair() {
  (void)sodium_init();
  KeyPair k;
  k.secret.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(k.pub.data(), reinterpret_cast<unsigned char*>(k.secret.data()));
  return k;
}

// The publisher's signature of `bytes`, as the update site serves it.
inline std::string Sign(std::string_view bytes, const std::string& secret) {
  crypto_sign_state st;
  crypto_sign_init(&st);
  crypto_sign_update(&st, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_final_create(&st, reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                           reinterpret_cast<const unsigned char*>(secret.data()));
  return sig;
}

inline std::string Sha256Hex(std::string_view bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[sizeof d * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, d, sizeof d);
  return hex;
}

// An ELF header of the given machine followed by `size` - 64 bytes of filler.
inline std::string ElfPackage(size_t size, uint16_t machine = 62) {
  std::string b(std::max<size_t>(size, 64), '\0');
  b.replace(0, 4, "\x7f" "ELF");
  b[4] = 2;
  b[5] = 1;
  b[6] = 1;
  b[16] = 3;  // position-independent executable
  b[18] = static_cast<char>(machine & 0xff);
  b[19] = static_cast<char>(machine >> 8);
  for (size_t i = 64; i < b.size(); ++i) b[i] = static_cast<char>((i * 131) >> 3);
  return b;
}

// A Windows program header of the given PE machine followed by filler up to `size`.
inline std::string PePackage(size_t size, uint16_t machine) {
  std::string b(std::max<size_t>(size, 70), '\0');
  b[0] = 'M';
  b[1] = 'Z';
  b[60] = 64;  // the PE header right after the DOS header
  b.replace(64, 4, std::string("PE\0\0", 4));
  b[68] = static_cast<char>(machine & 0xff);
  b[69] = static_cast<char>(machine >> 8);
  for (size_t i = 70; i < b.size(); ++i) b[i] = static_cast<char>((i * 131) >> 3);
  return b;
}

// A package this build accepts as its own kind of program.
inline std::string ProgramPackage(size_t size) {
#if defined(_WIN64)
  return PePackage(size, 0x8664);
#elif defined(_WIN32)
  return PePackage(size, 0x014c);
#else
  return ElfPackage(size);
#endif
}

#ifndef _WIN32
inline std::string Gzip(std::string_view in) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
#endif

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::set<std::string> ListDir(const std::filesystem::path& d) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(d)) {
    const std::u8string name = e.path().filename().u8string();
    out.insert(std::string(name.begin(), name.end()));
  }
  return out;
}

// Every status the updater reported, with when it came.
class StatusRecorder {
 public:
  struct Entry {
    updater::Status status;
    std::chrono::steady_clock::time_point at;
  };
  void operator()(const updater::Status& s) {
    {
      std::lock_guard lock(mu_);
      entries_.push_back({s, std::chrono::steady_clock::now()});
    }
    cv_.notify_all();
  }
  // Waits for a status of `stage`; false after `timeout`.
  bool WaitFor(std::string_view stage, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& e : entries_) {
        if (e.status.Stage == stage) return true;
      }
      return false;
    });
  }
  std::vector<Entry> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::vector<std::string> Stages() const {
    std::vector<std::string> out;
    for (const auto& e : Entries()) {
      if (out.empty() || out.back() != e.status.Stage) out.push_back(e.status.Stage);
    }
    return out;
  }
  updater::Status Last() const {
    std::lock_guard lock(mu_);
    return entries_.empty() ? updater::Status{} : entries_.back().status;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
};

}  // namespace kiv::testing
