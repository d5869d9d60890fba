/*
 * Drives a real Updater against a scripted HTTP site and a temporary folder whose "agent" file
 * plays the installed program. The fixture makes the folder, a fresh key pair, a package and its
 * signature; a test then scripts the site's replies, builds an Updater from DefaultOptions, calls
 * Start and waits on the StatusRecorder that the OnStatus hook feeds. The Restart hook returns
 * instead of replacing the process, so even an install that went all the way ends in "failed".
 * What tells it from a refused one is the restart count and the error text. Hooks and site
 * handlers refer to fixture members and test locals, so those have to outlive the Updater and the
 * site.
 */
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <functional>

#include "harness.h"
#include "site_server.h"
#include "support/temp_dir.h"
#include "updater/pathtext.h"
#include "updater/request.h"
#include "updater/updater.h"

namespace kiv::updater {
namespace {

namespace fs = std::filesystem;
using kiv::testing::SiteConn;
using kiv::testing::SiteRequest;
using kiv::testing::SiteServer;
using kiv::testing::StatusRecorder;
using namespace std::chrono_literals;

// The tests compare the executable with this text to tell whether it was replaced, kept or put
// back.
constexpr std::string_view kOld = "the running program";

// The updater runs inside the test process, so this is the process id that its backup names carry.
long OwnPid() {
#ifdef _WIN32
  return static_cast<long>(GetCurrentProcessId());
#else
  return getpid();
#endif
}

// Serves `bytes` with or without a length, `piece` bytes at a time with `gap` between.
void SendBody(SiteConn& c, std::string_view bytes, bool with_length, size_t piece = 64 * 1024,
              std::chrono::milliseconds gap = 0ms, std::string_view extra = "") {
  // Closing the connection is what marks the end of the body when no Content-Length is sent.
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
  if (with_length) head += "Content-Length: " + std::to_string(bytes.size()) + "\r\n";
  // `extra` has to be whole header lines, each with its own line end, because the blank line that
  // closes the head follows it directly.
  head += std::string(extra) + "\r\n";
  if (!c.Send(head)) return;
  while (!bytes.empty()) {
    auto n = std::min(piece, bytes.size());
    if (!c.Send(bytes.substr(0, n))) return;
    bytes.remove_prefix(n);
    // The pause falls only between pieces, never after the last: 2 MiB in pieces of 32 KiB is 64
    // pieces and 63 pauses.
    if (gap.count() > 0 && !bytes.empty() && !c.Sleep(gap)) return;
  }
}

// The outcome is recorded just after the "failed" status is reported.
std::shared_ptr<const LastUpdate> WaitLastUpdate(const Updater& u) {
  // Polls for at most 500 times 10 ms, about 5 s, and may still return null, so callers assert on
  // the result before they read it.
  for (int i = 0; i < 500 && !u.LastUpdate(); ++i) std::this_thread::sleep_for(10ms);
  return u.LastUpdate();
}

// Holds one installed program, one signed package and the record of what the updater did with
// them. pkg_ and sig_ belong together: a test that swaps the package has to sign it again, and has
// to do so before PackageRequest takes its hash.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = fs::path(dir_ / "bin");
    fs::create_directory(bin_);
    exe_ = bin_ / "agent";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // anything reads the file.
    std::ofstream(exe_, std::ios::binary) << kOld;
    // The replaced program is later expected to have this same mode, so the updater must carry it
    // over to the new file.
    fs::permissions(exe_, fs::perms(0755));
    keys_ = kiv::testing::NewKeyPair();
    pkg_ = kiv::testing::ProgramPackage(300 * 1024);
    sig_ = kiv::testing::Sign(pkg_, keys_.secret);
  }

  // Reads exe_ at the time of the call, so a test that uses another executable has to set it
  // first. The hooks capture the fixture itself and write into its members while the test body
  // waits.
  updater::Options DefaultOptions() {
    Options o;
    o.ExePath = PathText(exe_);
    o.StateDir = dir_ / "updates";
    o.Version = "1.0.18";
    o.publisher_key = keys_.pub;
    o.OnStatus = [this](const Status& s) { statuses_(s); };
    // Takes snapshots because the state file changes again once this hook returns: the pending
    // entry is gone by the end. The counter goes up last, so a test that sees 1 also sees both
    // snapshots filled.
    o.Restart = [this] {
      restarted_exe_ = kiv::testing::ReadFile(exe_);
      restarted_state_ = kiv::testing::ReadFile(fs::path(dir_ / "updates") / "state.json");
      ++restarts_;
    };
    o.restart_delay = 50ms;
    return o;
  }

  // The hash is that of pkg_ whatever `path` says, so a path that redirects still has to end at
  // the same bytes.
  Request PackageRequest(const SiteServer& site, std::string path = "/pkg/agent") {
    return Request{site.URL(path), "1.0.19", kiv::testing::Sha256Hex(pkg_)};
  }

  // The package and its signature at /pkg/agent(.sig).
  bool ServePackage(const SiteRequest& r, SiteConn& c) {
    // False means that nothing was sent and the caller still owes the reply, so handlers can
    // answer their special paths first and fall back on this.
    if (r.path == "/pkg/agent.sig") {
      c.Respond(200, sig_, "", "application/octet-stream");
      return true;
    }
    if (r.path == "/pkg/agent") {
      SendBody(c, pkg_, true);
      return true;
    }
    return false;
  }

  // Nothing new beside the executable but what `more` names.
  void ExpectFolder(std::set<std::string> more = {}) {
    // The whole listing is compared, so a forgotten temporary file fails the check just as a
    // missing backup does.
    more.insert("agent");
    EXPECT_EQ(kiv::testing::ListDir(bin_), more);
  }

  // Also holds after a rollback, where the old program was moved away and back again.
  void ExpectUntouched() {
    EXPECT_EQ(kiv::testing::ReadFile(exe_), kOld);
    ExpectFolder();
  }

  kiv::testing::TempDir dir_;
  fs::path bin_, exe_;
  kiv::testing::KeyPair keys_;
  std::string pkg_, sig_;
  StatusRecorder statuses_;
  // Atomic because the hook raises it while the test thread is waiting for a status.
  std::atomic<int> restarts_{0};
  std::string restarted_exe_, restarted_state_;
};

TEST_F(InstallTest, ReplacesTheExecutableAndHandsOverToRestart) {
  SiteServer site([&](const SiteRequest& r, SiteConn& c) {
    if (!ServePackage(r, c)) c.Respond(404, "");
  });
  Updater u(DefaultOptions());
  ASSERT_TRUE(u.Start(PackageRequest(site)).has_value());
  // "failed" is the last stage even here, as the Restart hook returns. Waiting for "restarting"
  // would be too early to look at the snapshots.
  ASSERT_TRUE(statuses_.WaitFor("failed"));

  // Stages() folds repeats in a row, so the number of progress reports sent while downloading does
  // not matter.
  EXPECT_EQ(statuses_.Stages(),
            (std::vector<std::string>{"downloading", "verifying", "installing", "restarting", "failed"}));
  // The first status comes before the size is known, hence a progress of -1 rather than 0.
  auto first = statuses_.Entries().front().status;
  EXPECT_EQ(first.Progress, -1);
  EXPECT_EQ(first.Version, "1.0.19");
  EXPECT_EQ(first.URL, site.URL("/pkg/agent"));
  // When the restart was asked for, the new program was in place and recorded as pending.
  ASSERT_EQ(restarts_.load(), 1);
  EXPECT_EQ(restarted_exe_, pkg_);
  // Read from the snapshot, since the state file on disk no longer has a pending entry when the
  // test gets here.
  auto pending = boost::json::parse(restarted_state_).as_object()["pending"].as_object();
  EXPECT_EQ(pending["version"].as_string(), "1.0.19");
  EXPECT_EQ(pending["url"].as_string(), site.URL("/pkg/agent"));
#ifndef _WIN32
  EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all, fs::perms(0755));
#endif

  // The backup keeps the old program under the name the sweep knows.
  std::string backup;
  // Keeps one name other than the program's. Should there be more than one, the folder check below
  // fails, because it allows just this one.
  for (const auto& name : kiv::testing::ListDir(bin_)) {
    if (name != "agent") backup = name;
  }
  EXPECT_TRUE(backup.starts_with("agent.old-" + std::to_string(OwnPid()) + "-")) << backup;
  EXPECT_EQ(kiv::testing::ReadFile(bin_ / backup), kOld);
  ExpectFolder({backup});

  // A restart that returns did not happen.
  auto last = statuses_.Last();
  EXPECT_EQ(last.Error, "重启失败：新进程未能启动");
  ASSERT_NE(WaitLastUpdate(u), nullptr);
  EXPECT_EQ(u.LastUpdate()->Stage, "failed");
  EXPECT_EQ(u.LastUpdate()->Error, "重启失败：新进程未能启动");
  EXPECT_EQ(u.LastUpdate()->ActualVersion, "");
  auto state = boost::json::parse(kiv::testing::ReadFile(fs::path(dir_ / "updates") / "state.json")).as_object();
  EXPECT_FALSE(state.contains("pending"));
}

// The 63 pauses of 15 ms stretch the transfer to at least 945 ms, long enough for three or more
// reports at one every 200 ms.
TEST_F(InstallTest, ProgressWithALengthIsAPercentageAtMostEvery200ms) {
  pkg_ = kiv::testing::ProgramPackage(2 * 1024 * 1024);
  sig_ = kiv::testing::Sign(pkg_, keys_.secret);
  SiteServer site([&](const SiteRequest& r, SiteConn& c) {
    if (r.path == "/pkg/agent") return SendBody(c, pkg_, true, 32 * 1024, 15ms);
    if (!ServePackage(r, c)) c.Respond(404, "");
  });
  Updater u(DefaultOptions());
  ASSERT_TRUE(u.Start(PackageRequest(site)).has_value());
  ASSERT_TRUE(statuses_.WaitFor("verifying"));

  std::vector<StatusRecorder::Entry> reports;
  for (const auto& e : statuses_.Entries()) {
    // Leaves out the opening status, which has no bytes yet and a progress of -1.
    if (e.status.Stage == "downloading" && e.status.Downloaded > 0) reports.push_back(e);
  }
  ASSERT_GE(reports.size(), 3u);
  int64_t size = static_cast<int64_t>(pkg_.size());
  for (size_t i = 0; i < reports.size(); ++i) {
    const auto& s = reports[i].status;
    EXPECT_EQ(s.Total, size);
    // The division rounds down: 32768 of 2097152 bytes is 1.56 percent and is reported as 1.
    EXPECT_EQ(s.Progress, static_cast<int>(s.Downloaded * 100 / size));
    if (i > 0) {
      EXPECT_GE(s.Downloaded, reports[i - 1].status.Downloaded);
      // The last report marks the end of the transfer and may follow the one before it sooner than
      // the interval.
      bool final_one = i + 1 == reports.size();
      // The recorder stamps the time on arrival, not when the updater decided to report, so 5 ms
      // of the 200 are left as slack.
      if (!final_one) EXPECT_GE(reports[i].at - reports[i - 1].at, 195ms) << i;
    }
  }
  EXPECT_EQ(reports.back().status.Progress, 100);
  EXPECT_EQ(reports.back().status.Downloaded, size);
}

// With no announced size there is nothing to divide by, so Progress and Total both stay at -1
// while Downloaded still grows. 32 pieces with 31 pauses of 10 ms last at least 310 ms, which
// leaves room for two reports.
TEST_F(InstallTest, ProgressWithoutALengthIsUnknown) {
  pkg_ = kiv::testing::ProgramPackage(1024 * 1024);
  sig_ = kiv::testing::Sign(pkg_, keys_.secret);
  SiteServer site([&](const SiteRequest& r, SiteConn& c) {
    if (r.path == "/pkg/agent") return SendBody(c, pkg_, false, 32 * 1024, 10ms);
    if (!ServePackage(r, c)) c.Respond(404, "");
  });
  Updater u(DefaultOptions());
  ASSERT_TRUE(u.Start(PackageRequest(site)).has_value());
  ASSERT_TRUE(statuses_.WaitFor("restarting"));
  int reports = 0;
  int64_t last = 0;
  for (const auto& e : statuses_.Entries()) {
    if (e.status.Stage != "downloading") continue;
    EXPECT_EQ(e.status.Progress, -1);
    if (e.status.Downloaded == 0) continue;
    ++reports;
    EXPECT_EQ(e.status.Total, -1);
    last = e.status.Downloaded;
  }
  EXPECT_GE(reports, 2);
  // An upper bound only: without a length, the last report seen may come before the final bytes.
  EXPECT_LE(last, static_cast<int64_t>(pkg_.size()));
}

TEST_F(InstallTest, CompressedPackageIsUnpackedAndItsSizeUnknown) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows test build has no zlib to pack the body, and Wine's WinHTTP does not unpack gzip";
#else
  // Only the transfer is compressed. The hash in the request and the signature are still those of
  // pkg_, so the updater has to check the unpacked bytes.
  std::string packed = kiv::testing::Gzip(pkg_);
  SiteServer site([&](const SiteRequest& r, SiteConn& c) {
    if (r.path == "/pkg/agent") {
      EXPECT_NE(r.headers.count("accept-encoding"), 0u);
      // The Content-Length sent here is the packed size. Downloaded counts against the unpacked
      // package, so that length must not show up as Total.
      return SendBody(c, packed, true, 64 * 1024, 0ms, "Content-Encoding: gzip\r\n");
    }
    if (!ServePackage(r, c)) c.Respond(404, "");
  });
  Updater u(DefaultOptions());
  ASSERT_TRUE(u.Start(PackageRequest(site)).has_value());
  ASSERT_TRUE(statuses_.WaitFor("failed"));
  EXPECT_EQ(restarts_.load(), 1);
  EXPECT_EQ(restarted_exe_, pkg_);
  for (const auto& e : statuses_.Entries()) {
    if (e.status.Stage == "downloading" && e.status.Downloaded > 0) EXPECT_EQ(e.status.Total, -1);
  }
#endif
}

// Every way a package can be refused leaves the running program as it was and no
// temporary file behind.
TEST_F(InstallTest, RefusedPackagesLeaveTheExecutableUntouched) {
  // A valid key pair that the updater was not given; signatures made with it are well formed but
  // must not verify.
  const auto other = kiv::testing::NewKeyPair();
#ifdef _WIN32
  // A program of the other system, and one of this system for another machine.
  const std::string foreign = kiv::testing::ElfPackage(4096);
  const std::string foreign_error = "更新包不是有效的 Windows 可执行文件（缺少 MZ 头）";
  const std::string arm = kiv::testing::PePackage(4096, 0xaa64);
  const std::string arm_error = std::string("更新包架构不匹配：期望 ") + std::string(kPlatformArch) +
                                "，实际是 arm64（跨架构升级请手动替换）";
#else
  const std::string foreign = kiv::testing::PePackage(0x86, 0x014c);
  const std::string foreign_error = "更新包不是有效的 Linux 可执行文件（缺少 ELF 头）";
  // A well-formed header of the right system that differs from the accepted package only in its
  // machine number, 183 instead of 62, so the refusal rests on the architecture alone.
  const std::string arm = kiv::testing::ElfPackage(4096, 183);
  const std::string arm_error = "更新包架构不匹配：期望 amd64，实际是 arm64（跨架构升级请手动替换）";
#endif

  // The cases are filled in by position, so the order of these fields matters, and a case that
  // needs `sha256` has to spell out `prefix` as well.
  struct Case {
    std::string name;
    std::function<void(const SiteRequest&, SiteConn&)> serve;  // null: the package as made
    std::string error;
    bool prefix = false;  // `error` is the start of the text
    std::string sha256;   // empty: the package's own
  };
  const std::string pkg = pkg_;
  const std::string sig = sig_;
  // Captures body and signature by value, because the handler is stored in the table and runs long
  // after the arguments are gone.
  auto with = [&](std::string body, std::string body_sig) {
    return [body, body_sig](const SiteRequest& r, SiteConn& c) {
      if (r.path == "/pkg/agent.sig") return c.Respond(200, body_sig, "", "application/octet-stream");
      if (r.path == "/pkg/agent") return SendBody(c, body, true);
      c.Respond(404, "");
    };
  };
  // Always serves the good signature and leaves every other path to `f`, so a failure can only
  // come from the package's own download. Redirect targets land in `f` too, which is what keeps
  // the redirect loop going.
  auto sig_or = [&](std::function<void(const SiteRequest&, SiteConn&)> f) {
    return [sig, f](const SiteRequest& r, SiteConn& c) {
      if (r.path == "/pkg/agent.sig") return c.Respond(200, sig, "", "application/octet-stream");
      f(r, c);
    };
  };
  // Each case breaks one thing and keeps the rest right. The two foreign programs, for instance,
  // come with a matching hash and a good signature, so that only the look at their header can
  // refuse them.
  const std::vector<Case> cases = {
      {"signature missing",
       [&](const SiteRequest& r, SiteConn& c) {
         if (r.path == "/pkg/agent") return SendBody(c, pkg, true);
         c.Respond(404, "");
       },
       "下载签名失败：HTTP 404"},
      {"signature of another publisher", with(pkg, kiv::testing::Sign(pkg, other.secret)), "更新包签名无效"},
      {"signature of other bytes", with(pkg, kiv::testing::Sign(pkg + "x", keys_.secret)), "更新包签名无效"},
      {"signature of the wrong length", with(pkg, sig.substr(0, 63)), "更新包签名无效"},
      {"signature site unreachable",
       [&](const SiteRequest& r, SiteConn& c) {
         // The rule on redirect protocols holds for the signature too, but the error opens with
         // the signature's wording instead of the package's.
         if (r.path == "/pkg/agent.sig") return c.Redirect(302, "ftp://127.0.0.1/x");
         SendBody(c, pkg, true);
       },
       "下载签名失败：重定向到不支持的协议：ftp"},
      {"hash mismatch", nullptr,
       "sha256 校验失败：期望 " + std::string(64, 'a') + "，实际 " + kiv::testing::Sha256Hex(pkg), false,
       std::string(64, 'A')},
      {"package missing", sig_or([](const SiteRequest&, SiteConn& c) { c.Respond(404, "gone"); }),
       "下载失败：HTTP 404"},
      {"package error", sig_or([](const SiteRequest&, SiteConn& c) { c.Respond(500, "oops"); }), "下载失败：HTTP 500"},
      {"truncated",
       sig_or([&](const SiteRequest&, SiteConn& c) {
         // Promises 100 bytes more than it sends, so the connection ends in the middle of the
         // body. Only the start of the error is compared.
         c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(pkg.size() + 100) + "\r\n\r\n");
         c.Send(pkg);
       }),
       "下载中断：", true},
      {"a program of the other system", with(foreign, kiv::testing::Sign(foreign, keys_.secret)), foreign_error, false,
       kiv::testing::Sha256Hex(foreign)},
      {"another machine", with(arm, kiv::testing::Sign(arm, keys_.secret)), arm_error, false,
       kiv::testing::Sha256Hex(arm)},
      {"redirect loop", sig_or([](const SiteRequest& r, SiteConn& c) { c.Redirect(302, r.path + "x"); }),
       "下载失败：重定向次数过多（超过 5 跳）"},
      {"redirect to another protocol", sig_or([](const SiteRequest&, SiteConn& c) { c.Redirect(301, "file:///etc/passwd"); }),
       "下载失败：重定向到不支持的协议：file"},
      {"redirect with credentials",
       sig_or([](const SiteRequest& r, SiteConn& c) {
         // Takes the port from the request's Host header, so "h:8080" gives 8080 and the target is
         // this same site. The user and password in the address are then the only reason to refuse
         // it.
         c.Redirect(307, "http://u:p@127.0.0.1:" + r.headers.at("host").substr(r.headers.at("host").find(':') + 1) + "/x");
       }),
       "下载失败：重定向地址不允许携带凭据"},
      {"announced length over the limit",
       sig_or([](const SiteRequest&, SiteConn& c) {
         // One byte over the limit of 209715200 and no body at all: the refusal has to come from
         // the header. Holding the connection open keeps it from looking like a broken transfer
         // first.
         c.Send("HTTP/1.1 200 OK\r\nContent-Length: 209715201\r\n\r\n");
         c.Sleep(5s);
       }),
       "更新包过大（209715201 字节，上限 209715200 字节）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SiteServer site([&](const SiteRequest& r, SiteConn& conn) {
      if (c.serve) return c.serve(r, conn);
      if (!ServePackage(r, conn)) conn.Respond(404, "");
    });
    // Each case needs a recorder of its own. WaitFor looks through everything recorded so far, so
    // a shared one would find the previous case's "failed" and return at once.
    StatusRecorder rec;
    Options o = DefaultOptions();
    o.OnStatus = [&rec](const Status& s) { rec(s); };
    Updater u(o);
    Request req = PackageRequest(site);
    // The mismatch case sends 64 capital A and expects small ones in the error, so the updater
    // puts the hash in lower case before it reports it.
    if (!c.sha256.empty()) req.SHA256 = c.sha256;
    ASSERT_TRUE(u.Start(req).has_value());
    ASSERT_TRUE(rec.WaitFor("failed"));
    auto last = rec.Last();
    EXPECT_EQ(last.Stage, "failed");
    if (c.prefix) {
      EXPECT_TRUE(last.Error.starts_with(c.error)) << last.Error;
    } else {
      EXPECT_EQ(last.Error, c.error);
    }
    EXPECT_EQ(last.Progress, 0);
    ASSERT_NE(WaitLastUpdate(u), nullptr);
    EXPECT_EQ(u.LastUpdate()->Error, last.Error);
    // The counter is shared by all cases and never reset, so a restart in any of them also fails
    // those after it.
    EXPECT_EQ(restarts_.load(), 0);
    // The cases share one folder, so this also makes sure that the next one starts from the old
    // program.
    ExpectUntouched();
  }
}

// The limit holds on the running total when no length is announced; the stream is
// made on the fly, no such file exists.
TEST_F(InstallTest, OversizedStreamWithoutALengthIsCutAtTheLimit) {
  SiteServer site([&](const SiteRequest& r, SiteConn& c) {
    if (r.path == "/pkg/agent.sig") return c.Respond(200, sig_, "", "application/octet-stream");
    if (!c.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
    // 201 chunks of 1 MiB are 210763776 bytes, 1 MiB past the limit. The filler is no program and
    // matches neither hash nor signature, so the expected error also shows that the size is
    // checked first.
    std::string chunk(1 << 20, 'z');
    for (int i = 0; i < 201; ++i) {
      if (!c.Send(chunk)) return;
    }
  });
  Updater u(DefaultOptions());
  ASSERT_TRUE(u.Start(PackageRequest(site)).has_value());
  // Up to 200 MiB have to pass before the limit is reached, hence more than the default 20 s.
  ASSERT_TRUE(statuses_.WaitFor("failed", 60s));
  EXPECT_EQ(statuses_.Last().Error, "更新包超过上限（209715200 字节）");
  int64_t most = 0;
  // Looks at the highest count in any status, since the bytes over the limit must not be reported
  // as downloaded either.
  for (const auto& e : statuses_.Entries()) most = std::max(most, e.status.Downloaded);
  EXPECT_LE(most, kMaxPackageBytes);
  ExpectUntouched();
}

// Exactly the limit passes: the package is made on the fly, its hash and signature
// taken as it is made.
TEST_F(InstallTest, StreamOfExactlyTheLimitIsInstalled) {
  // Depends on the index alone, so the pass that hashes and the pass that serves produce the same
  // bytes without holding 200 MiB in memory. Piece 0 starts with a program header, or the package
  // would be refused; the filler letter repeats after 26 pieces.
  auto piece = [](size_t index) {
    std::string p(1 << 20, static_cast<char>('a' + index % 26));
    if (index == 0) p.replace(0, 128, kiv::testing::ProgramPackage(128));
    return p;
  };
  // Counts pieces of 1 MiB: 209715200 shifted right by 20 is 200, with nothing left over, so the
  // stream ends exactly on the limit.
  const size_t pieces = kMaxPackageBytes >> 20;
  crypto_hash_sha256_state sha;
  crypto_hash_sha256_init(&sha);
  // The same steps as in Sign, fed piece by piece; the result depends on the bytes and not on how
  // they were cut.
  crypto_sign_state st;
  crypto_sign_init(&st);
  for (size_t i = 0; i < pieces; ++i) {
    auto p = piece(i);
    crypto_hash_sha256_update(&sha, reinterpret_cast<const unsigned char*>(p.data()), p.size());
    crypto_sign_update(&st, reinterpret_cast<const unsigned char*>(p.data()), p.size());
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&sha, digest);
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_final_create(&st, reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                           reinterpret_cast<const unsigned char*>(keys_.secret.data()));

  SiteServer site([&](const SiteRequest& r, SiteConn& c) {
    if (r.path == "/pkg/agent.sig") return c.Respond(200, sig, "", "application/octet-stream");
    if (!c.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
    for (size_t i = 0; i < pieces; ++i) {
      if (!c.Send(piece(i))) return;
    }
  });
  Updater u(DefaultOptions());
  // Built by hand because PackageRequest would put in the hash of pkg_, which is not what this
  // site serves.
  ASSERT_TRUE(u.Start({site.URL("/pkg/agent"), "1.0.19", hex}).has_value());
  ASSERT_TRUE(statuses_.WaitFor("failed", 90s));
  // The error of a Restart hook that returned, which can only be reached once size, hash,
  // signature and header have all passed.
  EXPECT_EQ(statuses_.Last().Error, "重启失败：新进程未能启动");
  EXPECT_EQ(restarts_.load(), 1);
  EXPECT_EQ(fs::file_size(exe_), static_cast<uintmax_t>(kMaxPackageBytes));
}

// The signature is answered at once, so the timeout falls on the package and the error carries the
// package's wording.
TEST_F(InstallTest, SiteThatNeverAnswersTimesOut) {
  SiteServer site([&](const SiteRequest& r, SiteConn& c) {
    if (r.path == "/pkg/agent.sig") return c.Respond(200, sig_, "", "application/octet-stream");
    c.Sleep(30s);
  });
  Options o = DefaultOptions();
  o.http.header_timeout = 500ms;
  Updater u(o);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(u.Start(PackageRequest(site)).has_value());
  ASSERT_TRUE(statuses_.WaitFor("failed"));
  EXPECT_EQ(statuses_.Last().Error, "下载失败：等待响应头超时");
  // Far below the 30 s the site stays silent, so the updater must have given up by its own 500 ms
  // limit rather than because the site let go.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  ExpectUntouched();
}

TEST_F(InstallTest, RedirectsAreFollowed) {
  SiteServer site([&](const SiteRequest& r, SiteConn& c) {
    if (r.path == "/a") return c.Redirect(302, "/b");
    if (r.path == "/b") return c.Redirect(308, "/pkg/agent");
    // The signature's address is the requested one plus ".sig", not the place the package was
    // redirected to, so it needs a redirect of its own.
    if (r.path == "/a.sig") return c.Redirect(301, "/pkg/agent.sig");
    if (!ServePackage(r, c)) c.Respond(404, "");
  });
  Updater u(DefaultOptions());
  ASSERT_TRUE(u.Start(PackageRequest(site, "/a")).has_value());
  ASSERT_TRUE(statuses_.WaitFor("failed"));
  EXPECT_EQ(restarts_.load(), 1);
  EXPECT_EQ(restarted_exe_, pkg_);
}

TEST_F(InstallTest, ReadOnlyFolderIsReportedBeforeAnythingChanges) {
  SiteServer site([&](const SiteRequest& r, SiteConn& c) {
    if (!ServePackage(r, c)) c.Respond(404, "");
  });
#ifdef _WIN32
  GTEST_SKIP() << "permission bits do not make a folder unwritable for its owner on Windows";
#else
  // The superuser writes into folders without write permission; an immutable folder
  // stops it too.
  bool immutable = false;
  // Adds the immutable flag to those the folder already has. Where the file system or the rights
  // do not allow this, the test is skipped before anything was changed.
  if (geteuid() == 0) {
    int fd = ::open(bin_.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      immutable = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (fd >= 0) ::close(fd);
    if (!immutable) GTEST_SKIP() << "cannot make a folder read-only for the superuser here";
  } else {
    // Takes away only the write bits; the folder can still be listed and read, which the checks at
    // the end need.
    fs::permissions(bin_, fs::perms(0555));
  }
  // Undoes the lock on every way out, a failed ASSERT included, as otherwise the temporary folder
  // could not be deleted. The flag has to go before the permissions are set, because an immutable
  // folder refuses that change. Being declared before the Updater, it runs after the Updater is
  // gone.
  struct Restore {
    fs::path dir;
    bool immutable;
    ~Restore() {
      if (immutable) {
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        ioctl(fd, FS_IOC_GETFLAGS, &flags);
        flags &= ~FS_IMMUTABLE_FL;
        ioctl(fd, FS_IOC_SETFLAGS, &flags);
        ::close(fd);
      }
      fs::permissions(dir, fs::perms(0755));
    }
  } restore{bin_, immutable};

  Updater u(DefaultOptions());
  ASSERT_TRUE(u.Start(PackageRequest(site)).has_value());
  ASSERT_TRUE(statuses_.WaitFor("failed"));
  EXPECT_TRUE(statuses_.Last().Error.starts_with("可执行文件目录不可写（" + bin_.string() + "），请手动替换新版本："))
      << statuses_.Last().Error;
  ExpectUntouched();
#endif
}

TEST_F(InstallTest, BackupThatCannotBeMadeLeavesTheExecutable) {
  SiteServer site([&](const SiteRequest& r, SiteConn& c) {
    if (!ServePackage(r, c)) c.Respond(404, "");
  });
  std::atomic<int> tries{0};
  Options o = DefaultOptions();
  o.rename_file = [&](const fs::path& from, const fs::path& to) -> std::error_code {
    // Only moving the running program aside fails; other renames are real. The updater is expected
    // to try five times in all before it gives up.
    if (from == exe_) {
      ++tries;
      return std::make_error_code(std::errc::permission_denied);
    }
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  Updater u(o);
  ASSERT_TRUE(u.Start(PackageRequest(site)).has_value());
  ASSERT_TRUE(statuses_.WaitFor("failed"));
  EXPECT_EQ(tries.load(), 5);
  EXPECT_TRUE(statuses_.Last().Error.starts_with("无法备份当前可执行文件（可能被安全软件占用）："))
      << statuses_.Last().Error;
  ExpectUntouched();
}

TEST_F(InstallTest, BackupRetriedAfterTwoFailures) {
  SiteServer site([&](const SiteRequest& r, SiteConn& c) {
    if (!ServePackage(r, c)) c.Respond(404, "");
  });
  std::atomic<int> tries{0};
  Options o = DefaultOptions();
  o.rename_file = [&](const fs::path& from, const fs::path& to) -> std::error_code {
    // The count goes up only for renames of the executable, thanks to the short circuit: tries 1
    // and 2 fail and the third does the real rename.
    if (from == exe_ && ++tries <= 2) return std::make_error_code(std::errc::device_or_resource_busy);
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  Updater u(o);
  ASSERT_TRUE(u.Start(PackageRequest(site)).has_value());
  ASSERT_TRUE(statuses_.WaitFor("restarting"));
  auto entries = statuses_.Entries();
  std::chrono::steady_clock::time_point installing, restarting;
  for (const auto& e : entries) {
    if (e.status.Stage == "installing") installing = e.at;
    if (e.status.Stage == "restarting") restarting = e.at;
  }
  // Both waits between the three tries lie between these two statuses, so together they must take
  // at least 380 ms.
  EXPECT_GE(restarting - installing, 380ms);
  EXPECT_EQ(tries.load(), 3);
  // Can be read as soon as "restarting" is reported, because the new program is in place by then.
  EXPECT_EQ(kiv::testing::ReadFile(exe_), pkg_);
}

TEST_F(InstallTest, FailedReplacementIsRolledBack) {
  SiteServer site([&](const SiteRequest& r, SiteConn& c) {
    if (!ServePackage(r, c)) c.Respond(404, "");
  });
  Options o = DefaultOptions();
  o.rename_file = [&](const fs::path& from, const fs::path& to) -> std::error_code {
    // Matches on source and target together. The rollback also renames onto the executable, but
    // from the backup, so it must get through or the old program could not come back.
    if (to == exe_ && from.filename().string().starts_with("agent.new-")) {
      return std::make_error_code(std::errc::permission_denied);
    }
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  Updater u(o);
  ASSERT_TRUE(u.Start(PackageRequest(site)).has_value());
  ASSERT_TRUE(statuses_.WaitFor("failed"));
  EXPECT_TRUE(statuses_.Last().Error.starts_with("替换可执行文件失败：")) << statuses_.Last().Error;
  ExpectUntouched();
}

TEST_F(InstallTest, OneInstallAtATime) {
  // Holds the first install in its download until the second request has been turned down.
  std::atomic<bool> release{false};
  SiteServer site([&](const SiteRequest& r, SiteConn& c) {
    if (r.path == "/slow/agent.sig") return c.Respond(200, sig_, "", "application/octet-stream");
    if (r.path == "/slow/agent") {
      // Promises 100 bytes and sends none. Once released, the handler returns with the body still
      // owed, which makes the first install fail.
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
      while (!release && c.Sleep(20ms)) {
      }
      return;
    }
    if (!ServePackage(r, c)) c.Respond(404, "");
  });
  Updater u(DefaultOptions());
  ASSERT_TRUE(u.Start(PackageRequest(site, "/slow/agent")).has_value());
  // The refusal comes back from Start itself and not as a status, so the running install's reports
  // are not disturbed.
  auto busy = u.Start(PackageRequest(site));
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().Code(), "update_busy");
  EXPECT_EQ(busy.error().Text(), "已有更新正在进行");
  release = true;
  ASSERT_TRUE(statuses_.WaitFor("failed"));
  // After a failure the next request is taken.
  ASSERT_TRUE(u.Start(PackageRequest(site)).has_value());
  // Can only stem from the second install, since the first never got past its download; waiting
  // for "failed" would match the first one's entry.
  ASSERT_TRUE(statuses_.WaitFor("restarting"));
}

TEST_F(InstallTest, GoingAwayAbortsATransferAtOnce) {
  SiteServer site([&](const SiteRequest& r, SiteConn& c) {
    if (r.path == "/pkg/agent.sig") return c.Respond(200, sig_, "", "application/octet-stream");
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n");
    // One byte every 100 ms, so the 10000000 promised bytes cannot arrive while the test runs.
    while (c.Send("x") && c.Sleep(100ms)) {
    }
  });
  std::chrono::steady_clock::duration took{};
  {
    // Held by pointer so that the destructor, which has to stop the transfer, can be timed by
    // itself.
    auto u = std::make_unique<Updater>(DefaultOptions());
    ASSERT_TRUE(u->Start(PackageRequest(site)).has_value());
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(u->Status().Stage, "downloading");
    auto t0 = std::chrono::steady_clock::now();
    u.reset();
    took = std::chrono::steady_clock::now() - t0;
  }
  EXPECT_LT(took, 2s);  // a transfer left running would take minutes
  ExpectUntouched();
}

TEST_F(InstallTest, BuiltInPublisherKeyVerifiesThisBuildsSignatures) {
#ifndef KIV_UPDATE_PRIVATE_KEY_FILE
  GTEST_SKIP() << "this build was given its publisher key; its private key is elsewhere";
#else
  // The file holds the key as hex text; the line break at its end is passed as a character to
  // skip.
  std::string hex = kiv::testing::ReadFile(KIV_UPDATE_PRIVATE_KEY_FILE);
  std::string secret(crypto_sign_SECRETKEYBYTES, '\0');
  size_t len = 0;
  ASSERT_EQ(sodium_hex2bin(reinterpret_cast<unsigned char*>(secret.data()), secret.size(), hex.data(), hex.size(),
                           "\n", &len, nullptr),
            0);
  // SetUp signed the package with a throwaway key, so it has to be signed again with the one that
  // belongs to this build.
  sig_ = kiv::testing::Sign(pkg_, secret);
  SiteServer site([&](const SiteRequest& r, SiteConn& c) {
    if (!ServePackage(r, c)) c.Respond(404, "");
  });
  Options o = DefaultOptions();
  // With no key in the options the updater uses the one built into it, which is what this test is
  // about.
  o.publisher_key.reset();
  Updater u(o);
  ASSERT_TRUE(u.Start(PackageRequest(site)).has_value());
  ASSERT_TRUE(statuses_.WaitFor("failed"));
  EXPECT_EQ(restarts_.load(), 1);
  EXPECT_EQ(restarted_exe_, pkg_);
#endif
}

#ifdef _WIN32
// Run by the test below as the program being replaced: it stays until it is ended.
TEST(RunningProgram, StaysUntilEnded) {
  // An ordinary run of the tests does not have this variable and skips; only the copy started by
  // the test below waits.
  if (GetEnvironmentVariableW(L"KIV_TEST_STAY", nullptr, 0) == 0) {
    GTEST_SKIP() << "only the stand-in for a running agent in RunningProgramIsMovedAsideAndReplaced";
  }
  // Bounded to two minutes, so a copy that nobody ends goes away by itself.
  Sleep(120000);
}

// Windows neither overwrites nor deletes a program that runs, but lets it be renamed:
// the install moves it aside and puts the new one in its place; the backup can go once
// the old process has ended.
TEST_F(InstallTest, RunningProgramIsMovedAsideAndReplaced) {
  std::wstring self(32768, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  // Has to be set before DefaultOptions reads it. The "agent" file from SetUp stays in the folder,
  // so the backup is later looked up by its prefix instead of by elimination.
  exe_ = bin_ / "agent.exe";
  // The test program itself serves as the old version, because a real process has to be running
  // from that file.
  fs::copy_file(fs::path(self), exe_, fs::copy_options::overwrite_existing);
  const std::string old_bytes = kiv::testing::ReadFile(exe_);

  std::wstring cmd = L"\"" + exe_.wstring() + L"\" --gtest_filter=RunningProgram.StaysUntilEnded";
  // The child inherits the environment as it is when it is created. The variable is removed right
  // afterwards so that this process does not take itself for the copy.
  SetEnvironmentVariableW(L"KIV_TEST_STAY", L"1");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessW(exe_.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableW(L"KIV_TEST_STAY", nullptr);
  ASSERT_TRUE(started) << GetLastError();
  // Ends the child on every way out and waits for it, since the temporary folder cannot be deleted
  // while a program in it runs.
  struct End {
    PROCESS_INFORMATION pi;
    ~End() {
      TerminateProcess(pi.hProcess, 0);
      WaitForSingleObject(pi.hProcess, 10000);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
  } end{pi};
  std::this_thread::sleep_for(1s);
  std::error_code ec;
  // Checks the premise first: if the file could be deleted while it runs, the rest would prove
  // nothing about a program in use.
  ASSERT_FALSE(fs::remove(exe_, ec)) << "a running program should not be deletable";

  SiteServer site([&](const SiteRequest& r, SiteConn& c) {
    if (!ServePackage(r, c)) c.Respond(404, "");
  });
  Updater u(DefaultOptions());
  ASSERT_TRUE(u.Start(PackageRequest(site)).has_value());
  ASSERT_TRUE(statuses_.WaitFor("failed"));
  EXPECT_EQ(restarts_.load(), 1) << statuses_.Last().Error;
  EXPECT_EQ(restarted_exe_, pkg_);
  EXPECT_EQ(kiv::testing::ReadFile(exe_), pkg_);

  std::string backup;
  for (const auto& name : kiv::testing::ListDir(bin_)) {
    if (name.starts_with("agent.exe.old-")) backup = name;
  }
  ASSERT_FALSE(backup.empty());
  EXPECT_EQ(kiv::testing::ReadFile(bin_ / backup), old_bytes);
  // A rename does not detach the process from its file, so the backup is as locked as the program
  // was before.
  EXPECT_FALSE(fs::remove(bin_ / backup, ec)) << "the backup is still the running program";
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, 10000);
  bool removed = false;
  // The file can stay locked for a moment after its process has ended, so deleting is tried for up
  // to 50 times 100 ms, about 5 s.
  for (int i = 0; i < 50 && !removed; ++i) {
    removed = fs::remove(bin_ / backup, ec);
    if (!removed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(removed) << ec.message();
}
#endif

}  // namespace
}  // namespace kiv::updater
