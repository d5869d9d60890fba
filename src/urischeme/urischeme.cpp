#include "urischeme/urischeme.h"

#include <boost/url/parse.hpp>

#include "base/strings.h"

namespace kiv::urischeme {

base::Result<NatsInfo> ParseNats(std::string_view text) {
  const std::string_view trimmed = base::Trim(text);
  auto parsed = boost::urls::parse_uri(trimmed);
  if (!parsed) return base::Fail(base::Wrap("解析地址失败：", base::Error(parsed.error().message())));
  const auto& u = *parsed;
  // Boost.URL 1.81 reads "host:abc" as host, an empty port and the path "abc". After
  // an authority a path must be empty or begin with "/", and a port is digits only.
  if (u.has_authority() && !u.encoded_path().empty() && !u.encoded_path().starts_with("/")) {
    return base::Fail(base::Wrap("解析地址失败：", base::Error("invalid port \":" + std::string(u.encoded_path()) +
                                                              "\" after host")));
  }
  if (base::AsciiLower(u.scheme()) != "nats") return base::Fail("不是 nats:// 协议：" + std::string(trimmed));
  const std::string host = u.host_address();
  if (host.empty()) return base::Fail("缺少主机名：" + std::string(trimmed));
  std::string port = u.has_port() && !u.port().empty() ? std::string(u.port()) : "4222";
  NatsInfo info;
  // An IPv6 literal keeps its brackets, so the rebuilt address stays host:port.
  const bool ipv6 = u.host_type() == boost::urls::host_type::ipv6 || u.host_type() == boost::urls::host_type::ipvfuture;
  info.URL = "nats://" + (ipv6 ? "[" + host + "]" : host) + ":" + port;
  if (u.has_userinfo()) {
    info.User = u.user();
    if (u.has_password()) info.Password = u.password();
  }
  return info;
}

}  // namespace kiv::urischeme
