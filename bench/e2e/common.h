// Shared pieces of the end-to-end benchmark programs: the clock every process reads
// (CLOCK_MONOTONIC is one clock for the whole machine, so times taken in different
// processes can be subtracted), the 1 KiB test payload, small argument parsing and
// percentiles.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::bench {

inline int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

inline constexpr size_t kPayloadSize = 1024;

// {"seq":N,"t":NS,"pad":"xxx…"}, exactly kPayloadSize bytes; JSON, so the agent
// stores it as JSON and pages receive it as an object.
inline std::string MakePayload(int64_t seq, int64_t t_ns, size_t size = kPayloadSize) {
  std::string head = "{\"seq\":" + std::to_string(seq) + ",\"t\":" + std::to_string(t_ns) + ",\"pad\":\"";
  const size_t tail = 2;  // "}
  std::string out = head;
  if (head.size() + tail < size) out.append(size - head.size() - tail, 'x');
  out += "\"}";
  return out;
}

// Reads "seq" and "t" from a payload made by MakePayload without a JSON parser
// (the bare consumer must not pay for one; pages get the parsed object anyway).
inline bool ReadPayload(std::string_view p, int64_t& seq, int64_t& t_ns) {
  auto num = [&](std::string_view key, int64_t& out) {
    size_t at = p.find(key);
    if (at == std::string_view::npos) return false;
    at += key.size();
    int64_t v = 0;
    bool any = false;
    while (at < p.size() && p[at] >= '0' && p[at] <= '9') {
      v = v * 10 + (p[at] - '0');
      ++at;
      any = true;
    }
    out = v;
    return any;
  };
  return num("\"seq\":", seq) && num("\"t\":", t_ns);
}

// --name value pairs and bare --flags.
class Args {
 public:
  Args(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      if (a.rfind("--", 0) != 0) continue;
      a = a.substr(2);
      if (i + 1 < argc && std::string_view(argv[i + 1]).rfind("--", 0) != 0) {
        values_[a] = argv[++i];
      } else {
        values_[a] = "";
      }
    }
  }
  bool Has(const std::string& k) const { return values_.count(k) > 0; }
  // The options given that are not among `known`, so a misspelt one stops the run
  // instead of being ignored.
  std::vector<std::string> Unknown(std::initializer_list<std::string_view> known) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : values_) {
      if (std::find(known.begin(), known.end(), k) == known.end()) out.push_back("--" + k);
    }
    return out;
  }
  std::string Str(const std::string& k, const std::string& def = "") const {
    auto it = values_.find(k);
    return it == values_.end() ? def : it->second;
  }
  int64_t Int(const std::string& k, int64_t def = 0) const {
    auto it = values_.find(k);
    return it == values_.end() || it->second.empty() ? def : std::strtoll(it->second.c_str(), nullptr, 10);
  }
  std::vector<std::string> List(const std::string& k) const {
    std::vector<std::string> out;
    std::string s = Str(k);
    size_t start = 0;
    while (start < s.size()) {
      size_t end = s.find(',', start);
      if (end == std::string::npos) end = s.size();
      if (end > start) out.push_back(s.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

 private:
  std::map<std::string, std::string> values_;
};

// The value below which `q` of the sorted samples lie (nearest rank).
inline int64_t Percentile(std::vector<int64_t>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(q * static_cast<double>(v.size()) + 0.999999);
  if (rank == 0) rank = 1;
  if (rank > v.size()) rank = v.size();
  return v[rank - 1];
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace kiv::bench
