/*
 * Pins the rules an update meets on its way in: request validation, the not-newer refusal, the
 * wording of a check's outcome, the URLs built for the site and the signature, redirect refusals
 * and the choice of proxy. The tests walk tables of inputs and compare codes, messages and URLs
 * exactly, so a changed sentence in the updater has to be changed here as well. The functions are
 * called directly, except that the version rule goes through a whole Updater with its own
 * temporary directory. No test needs a server to answer.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "updater/httpclient.h"
#include "updater/request.h"
#include "updater/updater.h"

namespace kiv::updater {
namespace {

// Well formed as a sha256 (64 hex digits), so a case that uses it can only be refused for some
// other field.
const std::string kHash(64, 'a');

// Rows fill req by position: URL, version, hash, OS, architecture. Fields left off the end take
// their defaults, so reordering Request would shift values between cases.
struct RequestCase {
  std::string name;
  Request req;
  std::string code;  // empty: accepted
  // Compared only when code is set.
  std::string msg;
};

// Pads the 19-byte prefix with 'a' up to exactly n bytes: 2048 gives 2029 of them. n must be at
// least 19, or the unsigned subtraction wraps round and the string constructor throws.
std::string UrlOfLength(size_t n) {
  std::string u = "http://example.com/";
  return u + std::string(n - u.size(), 'a');
}

TEST(ValidateRequest, Table) {
  // Has to differ from the platform the test was built for: a Windows build gets "linux", other
  // builds get "windows".
  const std::string other_os = std::string(kPlatformOS) == "windows" ? "linux" : "windows";
  const std::string platform_msg = "目标平台 " + other_os + " 与当前 " + std::string(kPlatformOS) + " 不符";
  const std::string arch_msg = "目标架构 arm64 与当前 " + std::string(kPlatformArch) + " 不符";
  // Limits are tested on both sides: 2048 and 2049 bytes for the URL, 64 and 65 for the version.
  // The last row breaks URL, version and hash at once and expects only the URL's error, which
  // fixes the order of the checks.
  const std::vector<RequestCase> cases = {
      {"ok", {"https://example.com/a.exe", "1.0.19", kHash}, "", ""},
      {"upper-case hash", {"https://example.com/a", "", std::string(64, 'F')}, "", ""},
      {"upper-case scheme", {"HTTPS://example.com/a", "", kHash}, "", ""},
      {"2048-byte url", {UrlOfLength(2048), "", kHash}, "", ""},
      {"2049-byte url", {UrlOfLength(2049), "", kHash}, "invalid_url", "下载地址过长"},
      {"empty url", {"", "", kHash}, "invalid_url", "缺少下载地址"},
      {"unparseable", {"http://exa mple.com/", "", kHash}, "invalid_url", "下载地址无法解析"},
      {"ftp", {"ftp://example.com/a", "", kHash}, "invalid_url", "仅支持 http/https 下载地址"},
      {"relative", {"/a/b", "", kHash}, "invalid_url", "仅支持 http/https 下载地址"},
      {"no host", {"http:///a", "", kHash}, "invalid_url", "下载地址缺少主机名"},
      {"user", {"http://u@example.com/a", "", kHash}, "invalid_url", "下载地址不允许携带凭据"},
      {"user and password", {"http://u:p@example.com/a", "", kHash}, "invalid_url", "下载地址不允许携带凭据"},
      {"64-byte version", {"http://e.com/a", std::string(64, '1'), kHash}, "", ""},
      {"65-byte version", {"http://e.com/a", std::string(65, '1'), kHash}, "invalid_version", "版本号过长"},
      {"empty hash", {"http://e.com/a", "", ""}, "invalid_sha256", "sha256 必须为 64 位十六进制"},
      {"63 digits", {"http://e.com/a", "", std::string(63, 'a')}, "invalid_sha256", "sha256 必须为 64 位十六进制"},
      {"not hex", {"http://e.com/a", "", std::string(63, 'a') + "g"}, "invalid_sha256",
       "sha256 必须为 64 位十六进制"},
      {"this os", {"http://e.com/a", "", kHash, std::string(kPlatformOS)}, "", ""},
      {"other os", {"http://e.com/a", "", kHash, other_os}, "invalid_platform", platform_msg},
      {"this arch", {"http://e.com/a", "", kHash, "", std::string(kPlatformArch)}, "", ""},
      {"other arch", {"http://e.com/a", "", kHash, "", "arm64"}, "invalid_platform", arch_msg},
      {"url checked first", {"", std::string(65, '1'), ""}, "invalid_url", "缺少下载地址"},
  };
  for (const auto& c : cases) {
    auto got = validateRequest(c.req);
    if (c.code.empty()) {
      // The message is built only when the expectation fails, that is when got holds an error, so
      // the dereference never meets an empty optional.
      EXPECT_FALSE(got.has_value()) << c.name << ": " << got->Text();
      continue;
    }
    // Must be an ASSERT: the two lines below dereference got.
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->Code(), c.code) << c.name;
    EXPECT_EQ(got->Text(), c.msg) << c.name;
  }
}

struct StartCase {
  std::string name;
  std::string version;
  bool force;
  std::string code;  // empty: accepted
};

// The not-newer test, made before anything is downloaded; accepted requests go to an
// address where nothing listens and fail on their own task.
TEST(Start, RefusesVersionsNotNewerUnlessForced) {
  // The running version is 1.0.18. A leading "v" is ignored in the comparison, and a release
  // candidate ranks below its release. Text that cannot be compared, and an empty version, pass
  // without force.
  const std::vector<StartCase> cases = {
      {"same", "1.0.18", false, "update_not_newer"},
      {"same with v", "v1.0.18", false, "update_not_newer"},
      {"older", "1.0.17", false, "update_not_newer"},
      {"pre-release of the running one", "1.0.18-rc.1", false, "update_not_newer"},
      {"same forced", "1.0.18", true, ""},
      {"newer", "1.0.19", false, ""},
      {"not comparable", "latest", false, ""},
      {"empty", "", false, ""},
  };
  for (const auto& c : cases) {
    // A new directory and Updater for each case keep an accepted update from making the next one
    // busy. The updater is declared after the directory and so is destroyed first, while the
    // directory still exists.
    kiv::testing::TempDir dir;
    Options opts;
    opts.Version = "1.0.18";
    opts.ExePath = dir / "agent";
    opts.StateDir = dir / "updates";
    Updater u(opts);
    auto got = u.Start({"http://127.0.0.1:1/pkg", c.version, kHash, "", "", c.force});
    if (c.code.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Code(), c.code) << c.name;
    // The message quotes the version as it was received, so the "v1.0.18" case expects the "v" to
    // be kept.
    EXPECT_EQ(got.error().Text(), "版本不高于当前版本（当前 1.0.18，收到 " + c.version + "）") << c.name;
    // A refusal must leave no task behind.
    EXPECT_EQ(u.Status().Stage, "idle") << c.name;
  }
}

TEST(CheckText, OneSentencePerOutcome) {
  struct Case {
    CheckResult r;
    std::string text;
  };
  // Rows with several fields set fix the precedence: Skipped wins over Err, and Err wins over
  // Notified even though a new version was found.
  const std::vector<Case> cases = {
      {{.Skipped = true, .Err = "x"}, "未配置更新站点，未检查"},
      {{.LatestVersion = "1.0.19", .Notified = true, .Reason = "notify_failed", .Err = "已有更新正在进行"},
       "检查失败：已有更新正在进行"},
      {{.LatestVersion = "1.0.19", .Notified = true}, "发现新版本 v1.0.19"},
      {{.LatestVersion = "1.0.18", .Reason = "not_newer"}, "已是最新版本"},
      {{.LatestVersion = "1.0.19", .Reason = "already_notified"}, "已是最新版本（v1.0.19 已处理过）"},
      {{.UpToDate = true, .LatestVersion = "1.0.19", .Reason = "no_download"}, "站点没有本平台的安装包"},
      {{.UpToDate = true, .LatestVersion = "1.0.18", .Reason = "up_to_date"}, "已是最新版本"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.r), c.text);
}

TEST(CheckURL, TrailingSlashesEscapingAndQueryOrder) {
  // Query keys come in alphabetical order, so prerelease, when present, falls between os and
  // version.
  const std::string q = "arch=" + std::string(kPlatformArch) + "&os=" + std::string(kPlatformOS);
  SiteConfig s{"https://u.example.com", "kiv-nats-agent"};
  EXPECT_EQ(checkURL(s, "1.0.18"), "https://u.example.com/api/v1/apps/kiv-nats-agent/check?" + q + "&version=1.0.18");
  // All trailing slashes are dropped, not just one; otherwise the path would begin with "//api".
  s.URL = "https://u.example.com//";
  EXPECT_EQ(checkURL(s, "1.0.18"), "https://u.example.com/api/v1/apps/kiv-nats-agent/check?" + q + "&version=1.0.18");
  s.URL = "https://u.example.com/";
  s.AppID = "a/b c";
  s.Prerelease = true;
  // Path and query escape differently: a space becomes %20 in the path but "+" in the query, so a
  // real "+" in the version must become %2B to be read back correctly.
  EXPECT_EQ(checkURL(s, "1.0.19+x y"),
            "https://u.example.com/api/v1/apps/a%2Fb%20c/check?" + q + "&prerelease=true&version=1.0.19%2Bx+y");
}

// The suffix goes before the "?", a fragment is dropped, and a URL without a path gets "/" first.
TEST(SignatureURL, AppendsToThePathKeepingTheQuery) {
  EXPECT_EQ(SignatureURL("https://e.com/r/agent-1.0.19?t=1&x=2"), "https://e.com/r/agent-1.0.19.sig?t=1&x=2");
  EXPECT_EQ(SignatureURL("http://e.com/agent#frag"), "http://e.com/agent.sig");
  EXPECT_EQ(SignatureURL("http://e.com"), "http://e.com/.sig");
}

TEST(CheckRedirect, RefusalsInOrder) {
  struct Case {
    int hops;
    std::string first, location, error;  // error empty: followed
  };
  // Four hops are followed and five refused. The row with five hops and ftp breaks two rules and
  // expects the hop message, so the count is checked first. Schemes compare without regard to
  // case, and moving from http up to https is allowed.
  const std::vector<Case> cases = {
      {1, "http", "http://e.com/b", ""},
      {4, "https", "https://e.com/b", ""},
      {5, "http", "http://e.com/b", "重定向次数过多（超过 5 跳）"},
      {5, "https", "ftp://e.com/b", "重定向次数过多（超过 5 跳）"},
      {1, "http", "ftp://e.com/b", "重定向到不支持的协议：ftp"},
      {1, "https", "http://e.com/b", "禁止从 https 降级到 http"},
      {1, "HTTPS", "HTTP://e.com/b", "禁止从 https 降级到 http"},
      {1, "http", "https://e.com/b", ""},
      {1, "http", "http://u:p@e.com/b", "重定向地址不允许携带凭据"},
  };
  for (const auto& c : cases) {
    auto got = CheckRedirect(c.hops, c.first, c.location);
    if (c.error.empty()) {
      EXPECT_FALSE(got.has_value()) << c.location << ": " << got->Text();
    } else {
      ASSERT_TRUE(got.has_value()) << c.location;
      EXPECT_EQ(got->Text(), c.error);
    }
  }
}

TEST(ProxyFor, EnvironmentLoopbackAndExceptions) {
  struct Case {
    std::string http, https, no_proxy, scheme, host;
    // No value means a direct connection.
    std::optional<std::string> proxy;
  };
  const std::string hp = "http://proxy.example:3128", sp = "http://secure-proxy.example:3128";
  // Loopback hosts bypass the proxy even with NO_PROXY empty. A NO_PROXY entry covers the host and
  // its subdomains in any case, but matches only at a dot: "the-e.com" ends in "e.com" and still
  // uses the proxy. An entry for a subdomain does not cover its parent.
  const std::vector<Case> cases = {
      {"", "", "", "http", "e.com", std::nullopt},
      {hp, "", "", "http", "e.com", hp},
      {hp, "", "", "https", "e.com", std::nullopt},
      {hp, sp, "", "HTTPS", "e.com", sp},
      {hp, sp, "", "http", "localhost", std::nullopt},
      {hp, sp, "", "http", "127.0.0.1", std::nullopt},
      {hp, sp, "", "https", "[::1]", std::nullopt},
      {hp, sp, "", "http", "app.localhost", std::nullopt},
      {hp, sp, "e.com", "http", "e.com", std::nullopt},
      {hp, sp, "e.com", "http", "updates.E.com", std::nullopt},
      {hp, sp, ".e.com", "http", "updates.e.com", std::nullopt},
      {hp, sp, "e.com", "http", "the-e.com", hp},
      {hp, sp, "other.org, e.com ", "https", "e.com", std::nullopt},
      {hp, sp, "other.org, e.com ", "https", "x.net", sp},
      {hp, sp, "*", "http", "e.com", std::nullopt},
      {hp, sp, "updates.e.com", "http", "e.com", hp},
  };
  for (const auto& c : cases) {
#ifndef _WIN32  // Windows' names know no case: the lower-case ones are these same variables
    // ProxyFor falls back to the lower-case names, so values from the machine running the test
    // would otherwise leak into cases that leave the upper-case ones empty.
    kiv::testing::ScopedEnv http_l("http_proxy", ""), https_l("https_proxy", ""), no_l("no_proxy", "");
#endif
    kiv::testing::ScopedEnv http("HTTP_PROXY", c.http), https("HTTPS_PROXY", c.https), no("NO_PROXY", c.no_proxy);
    EXPECT_EQ(ProxyFor(c.scheme, c.host), c.proxy) << c.scheme << "://" << c.host << " NO_PROXY=" << c.no_proxy;
  }
}

TEST(ProxyFor, LowerCaseNamesWhenUpperCaseAreUnset) {
  // Blanked before the lower-case names are set: on Windows both spellings are one variable, and
  // the reverse order would wipe the values this test relies on.
  kiv::testing::ScopedEnv http("HTTP_PROXY", ""), no("NO_PROXY", "");
  kiv::testing::ScopedEnv http_l("http_proxy", "http://lower.example:8080"), no_l("no_proxy", "skip.example");
  EXPECT_EQ(ProxyFor("http", "e.com"), "http://lower.example:8080");
  EXPECT_EQ(ProxyFor("http", "skip.example"), std::nullopt);
}

}  // namespace
}  // namespace kiv::updater
