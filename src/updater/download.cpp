// Fetching the package and its signature. The package goes to a temporary file beside
// the executable, piece by piece as it arrives, through the hash and the signature check
// at once.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/strings.h"
#include "updater/files.h"
#include "updater/pathtext.h"
#include "updater/updater.h"

namespace kiv::updater {

namespace {

constexpr auto kReportEvery = std::chrono::milliseconds(200);
constexpr size_t kMaxSignatureBody = 4096;

// An open temporary file that is closed and deleted unless kept.
class TempFile {
 public:
  explicit TempFile(std::unique_ptr<OutFile> file) : file_(std::move(file)), path_(file_->Path()) {}
  ~TempFile() {
    file_.reset();
    if (!kept_) {
      std::error_code ec;
      std::filesystem::remove(path_, ec);
    }
  }
  const std::filesystem::path& Path() const { return path_; }
  base::Result<void> Write(std::string_view data) { return file_->Write(data); }
  base::Result<void> SyncAndClose() { return file_->SyncAndClose(); }
  void Keep() { kept_ = true; }

 private:
  std::unique_ptr<OutFile> file_;
  std::filesystem::path path_;
  bool kept_ = false;
};

// Feeds the signature check on a thread of its own while the receiving thread writes the
// pieces and takes their SHA-256: the signature's SHA-512 pass is the slower of the two
// hashes, and together they take longer than a local network needs to bring the bytes,
// so they overlap with receiving and with each other. At most kDepth pieces wait, so the
// package is never held in memory.
class HashPipe {
 public:
  explicit HashPipe(PackageDigest& digest) : digest_(digest) {
    try {
      worker_ = std::thread([this] { Loop(); });
    } catch (const std::system_error&) {
      // No thread to spare: hash on the receiving thread instead.
    }
  }
  ~HashPipe() { Finish(); }
  HashPipe(const HashPipe&) = delete;
  HashPipe& operator=(const HashPipe&) = delete;

  void Push(std::string_view piece) {
    if (!worker_.joinable()) {
      digest_.UpdateSigned(piece);
      return;
    }
    std::string buf;
    {
      std::unique_lock lock(mu_);
      room_.wait(lock, [&] { return queue_.size() < kDepth; });
      if (!spare_.empty()) {
        buf = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    // Copied outside the lock, so that the worker is not held up meanwhile.
    buf.assign(piece);
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(buf));
    }
    ready_.notify_one();
  }

  // Returns once every piece pushed is hashed.
  void Finish() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    ready_.notify_one();
    worker_.join();
  }

 private:
  // With pieces of up to kBodyPieceBytes this bounds the memory the pipe holds to a few MiB.
  static constexpr size_t kDepth = 8;

  void Loop() {
    std::unique_lock lock(mu_);
    while (true) {
      ready_.wait(lock, [&] { return !queue_.empty() || done_; });
      if (queue_.empty()) return;
      std::string buf = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      digest_.UpdateSigned(buf);
      lock.lock();
      spare_.push_back(std::move(buf));
      room_.notify_one();
    }
  }

  PackageDigest& digest_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;
  bool done_ = false;
  std::thread worker_;
};

base::Result<std::unique_ptr<TempFile>> CreateTemp(const std::filesystem::path& exe) {
  auto file = OutFile::CreateUnique(exe.parent_path(), PathText(exe.filename()) + ".new-");
  if (!file) return base::Fail(file.error());
  return std::make_unique<TempFile>(std::move(*file));
}

}  // namespace

std::string SignatureURL(const std::string& package_url) {
  auto parsed = boost::urls::parse_uri_reference(package_url);
  if (!parsed) return package_url + ".sig";
  boost::urls::url u(*parsed);
  std::string path(u.encoded_path());
  if (path.empty()) path = "/";
  u.set_encoded_path(path + ".sig");
  u.remove_fragment();
  return std::string(u.buffer());
}

base::Result<std::string> Updater::FetchSignature(std::stop_token stop, const Request& req) {
  long status = 0;
  std::string body;
  auto got = HttpGet(
      SignatureURL(req.URL), stop, opts_.http,
      [&](const HttpHead& h) -> base::Result<void> {
        status = h.status;
        if (status != 200) return base::Fail("HTTP " + std::to_string(status));
        return {};
      },
      [&](std::string_view piece) -> base::Result<bool> {
        body.append(piece.substr(0, kMaxSignatureBody - body.size()));
        return body.size() < kMaxSignatureBody;
      });
  if (!got) return base::Fail(base::Wrap("下载签名失败：", got.error().error));
  // A signature of any other length can never verify.
  if (body.size() != kSignatureBytes) return base::Fail("更新包签名无效");
  return body;
}

base::Result<std::filesystem::path> Updater::download(std::stop_token stop, const Request& req,
                                                      PackageDigest& digest) {
  const std::filesystem::path exe = PathFromText(opts_.ExePath);
  auto temp = CreateTemp(exe);
  if (!temp) {
    return base::Fail(base::Wrap("可执行文件目录不可写（" + PathText(exe.parent_path()) + "），请手动替换新版本：",
                                 temp.error()));
  }
  TempFile& file = **temp;
  HashPipe hasher(digest);

  int64_t announced = -1;
  int64_t received = 0;
  auto last_report = std::chrono::steady_clock::now() - kReportEvery;
  HttpOptions http = opts_.http;
  http.headers.clear();
  http.stall = std::chrono::seconds(60);
  auto got = HttpGet(
      req.URL, stop, http,
      [&](const HttpHead& h) -> base::Result<void> {
        if (h.status != 200) return base::Fail("下载失败：HTTP " + std::to_string(h.status));
        if (h.length > kMaxPackageBytes) {
          return base::Fail("更新包过大（" + std::to_string(h.length) + " 字节，上限 " +
                            std::to_string(kMaxPackageBytes) + " 字节）");
        }
        announced = h.length;
        return {};
      },
      [&](std::string_view piece) -> base::Result<bool> {
        if (piece.empty()) return true;
        received += static_cast<int64_t>(piece.size());
        if (received > kMaxPackageBytes) {
          return base::Fail("更新包超过上限（" + std::to_string(kMaxPackageBytes) + " 字节）");
        }
        if (auto w = file.Write(piece); !w) return base::Fail(base::Wrap("写入临时文件失败：", w.error()));
        hasher.Push(piece);
        digest.UpdateSha256(piece);
        auto now = std::chrono::steady_clock::now();
        bool known = announced > 0;
        if (now - last_report >= kReportEvery || (known && received >= announced)) {
          last_report = now;
          int progress = -1;
          if (known) progress = static_cast<int>(std::min<int64_t>(received * 100 / announced, 100));
          setStatus(updater::Status{"downloading", progress, received, known ? announced : -1, req.Version, req.URL, ""});
        }
        return true;
      });
  if (!got) {
    switch (got.error().phase) {
      case HttpFailure::kCallback:
        return base::Fail(got.error().error);
      case HttpFailure::kBody:
        return base::Fail(base::Wrap("下载中断：", got.error().error));
      case HttpFailure::kRequest:
        return base::Fail(base::Wrap("下载失败：", got.error().error));
    }
  }
  if (auto r = file.SyncAndClose(); !r) return base::Fail(base::Wrap("落盘失败：", r.error()));
  hasher.Finish();
  std::string actual = digest.Sha256Hex();
  std::string expected = base::AsciiLower(req.SHA256);
  if (actual.empty() || actual != expected) return base::Fail("sha256 校验失败：期望 " + expected + "，实际 " + actual);
  file.Keep();
  return file.Path();
}

}  // namespace kiv::updater
