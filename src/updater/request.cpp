#include "updater/request.h"

#include <boost/url/parse.hpp>

#include "base/strings.h"

namespace kiv::updater {

bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::optional<base::Error> validateRequest(const Request& req) {
  auto bad_url = [](std::string msg) { return StartError(kCodeInvalidURL, std::move(msg)); };
  if (req.URL.empty()) return bad_url("缺少下载地址");
  if (req.URL.size() > kMaxURLBytes) return bad_url("下载地址过长");
  auto u = boost::urls::parse_uri_reference(req.URL);
  if (!u) return bad_url("下载地址无法解析");
  const std::string scheme = base::AsciiLower(u->scheme());
  if (scheme != "http" && scheme != "https") return bad_url("仅支持 http/https 下载地址");
  if (u->host().empty()) return bad_url("下载地址缺少主机名");
  if (u->has_userinfo()) return bad_url("下载地址不允许携带凭据");
  if (req.Version.size() > kMaxVersionBytes) return StartError(kCodeInvalidVersion, "版本号过长");
  if (!isHex64(req.SHA256)) return StartError(kCodeInvalidSHA256, "sha256 必须为 64 位十六进制");
  if (!req.OS.empty() && req.OS != kPlatformOS) {
    return StartError(kCodeInvalidPlatform,
                      "目标平台 " + req.OS + " 与当前 " + std::string(kPlatformOS) + " 不符");
  }
  if (!req.Arch.empty() && req.Arch != kPlatformArch) {
    return StartError(kCodeInvalidPlatform,
                      "目标架构 " + req.Arch + " 与当前 " + std::string(kPlatformArch) + " 不符");
  }
  return std::nullopt;
}

}  // namespace kiv::updater
