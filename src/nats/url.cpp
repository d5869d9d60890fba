#include "nats/url.h"

#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/json.h"

namespace kiv::nats {

std::string ServerUrl::HostPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

base::Result<ServerUrl> ParseServerUrl(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return base::Fail("NATS 服务器地址无效（" + std::string(text) + "）：" + std::string(why));
  };
  std::string full(text);
  if (full.find("://") == std::string::npos) full = "nats://" + full;
  auto parsed = boost::urls::parse_uri(full);
  if (!parsed) return bad(parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  ServerUrl out;
  std::string_view scheme(u.scheme().data(), u.scheme().size());
  if (base::json::KeyEquals(scheme, "tls")) {
    out.tls = true;
  } else if (!base::json::KeyEquals(scheme, "nats")) {
    return bad("只支持 nats:// 和 tls://");
  }
  if (!u.encoded_path().empty() && u.encoded_path() != "/") return bad("不能带路径");
  if (u.has_query() || u.has_fragment()) return bad("不能带查询或片段");
  if (u.host_type() == boost::urls::host_type::ipv6) {
    out.host = u.host_ipv6_address().to_string();
  } else if (u.host_type() == boost::urls::host_type::ipv4 || u.host_type() == boost::urls::host_type::name) {
    out.host = u.host_address();
  } else {
    return bad("主机名无效");
  }
  if (out.host.empty()) return bad("缺少主机名");
  if (u.has_port()) {
    std::string_view p(u.port().data(), u.port().size());
    unsigned v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size() || v == 0 || v > 65535) return bad("端口无效");
    out.port = static_cast<uint16_t>(v);
  }
  if (u.has_userinfo()) {
    if (u.has_password()) {
      out.user = u.user();
      out.password = u.password();
    } else {
      out.token = u.user();
    }
  }
  return out;
}

base::Result<std::vector<ServerUrl>> ParseServerList(std::string_view text) {
  std::vector<ServerUrl> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.empty()) return base::Fail("NATS 服务器地址无效：列表中有空项");
    auto u = ParseServerUrl(item);
    if (!u) return base::Fail(u.error());
    out.push_back(std::move(*u));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace kiv::nats
