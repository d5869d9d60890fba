// The state file: the install waiting to be judged, the last outcome, and the
// clean-up of what installs leave beside the executable.
#include <boost/json.hpp>

#include "base/json.h"
#include "platform/files.h"
#include "updater/files.h"
#include "updater/pathtext.h"
#include "updater/updater.h"

namespace kiv::updater {

namespace {

// An install that has replaced the executable and waits for a later start to judge it; the time is
// in milliseconds.
struct Pending {
  std::string version;
  std::string url;
  int64_t at = 0;
};

// The whole content of state.json. Each writer loads it, changes its own part and saves it again,
// so that the parts it does not touch survive.
struct StateFile {
  std::optional<Pending> pending;
  std::shared_ptr<const updater::LastUpdate> last_update;
  // Asks the next Recover to delete the backups as well; set when an install is judged completed.
  bool sweep_next = false;
};

base::Result<StateFile> DecodeState(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object() && !v->is_null()) return base::Fail("状态不是 JSON 对象");
  StateFile st;
  Pending p;
  updater::LastUpdate l;
  // Presence is tracked apart from the values, because an object without keys still counts as a
  // pending install: an empty pending object sets the flag while version, url and at keep their
  // defaults.
  bool has_pending = false, has_last = false;
  using base::json::Field;
  std::vector<Field> pending_fields = {
      {"version", [&](const boost::json::value& x) { return base::json::ReadString(x, "pending.version", p.version); }},
      {"url", [&](const boost::json::value& x) { return base::json::ReadString(x, "pending.url", p.url); }},
      {"at", [&](const boost::json::value& x) { return base::json::ReadInt64(x, "pending.at", p.at); }},
  };
  std::vector<Field> last_fields = {
      {"stage", [&](const boost::json::value& x) { return base::json::ReadString(x, "lastUpdate.stage", l.Stage); }},
      {"version", [&](const boost::json::value& x) { return base::json::ReadString(x, "lastUpdate.version", l.Version); }},
      {"actualVersion",
       [&](const boost::json::value& x) { return base::json::ReadString(x, "lastUpdate.actualVersion", l.ActualVersion); }},
      {"error", [&](const boost::json::value& x) { return base::json::ReadString(x, "lastUpdate.error", l.Error); }},
      {"at", [&](const boost::json::value& x) { return base::json::ReadInt64(x, "lastUpdate.at", l.At); }},
  };
  // The returned reader holds references to the flag and the field list, so both must outlive the
  // DecodeObject call on the root below; as locals of this function they do. A JSON null counts as
  // absent, and anything else that is not an object fails the whole decode.
  auto nested = [](bool& has, std::vector<Field>& fields) {
    return [&has, &fields](const boost::json::value& x) -> base::Result<void> {
      if (x.is_null()) {
        has = false;
        return {};
      }
      if (!x.is_object()) return base::Fail("状态字段必须是对象");
      has = true;
      return base::json::DecodeObject(x, fields);
    };
  };
  std::vector<Field> fields = {
      {"pending", nested(has_pending, pending_fields)},
      {"lastUpdate", nested(has_last, last_fields)},
      {"sweepNext", [&](const boost::json::value& x) { return base::json::ReadBool(x, "sweepNext", st.sweep_next); }},
  };
  if (auto r = base::json::DecodeObject(*v, fields); !r) return std::unexpected(r.error());
  if (has_pending) st.pending = p;
  if (has_last) st.last_update = std::make_shared<const updater::LastUpdate>(l);
  return st;
}

// Leaves out empty and zero values, which DecodeState brings back as the members' defaults. A
// pending record with nothing in it is still written as an empty object, so that its presence
// survives the round trip.
std::string EncodeState(const StateFile& st) {
  boost::json::object root;
  if (st.pending) {
    boost::json::object p;
    if (!st.pending->version.empty()) p["version"] = st.pending->version;
    if (!st.pending->url.empty()) p["url"] = st.pending->url;
    if (st.pending->at != 0) p["at"] = st.pending->at;
    root["pending"] = std::move(p);
  }
  if (st.last_update) {
    const auto& l = *st.last_update;
    boost::json::object o;
    o["stage"] = l.Stage;
    if (!l.Version.empty()) o["version"] = l.Version;
    if (!l.ActualVersion.empty()) o["actualVersion"] = l.ActualVersion;
    if (!l.Error.empty()) o["error"] = l.Error;
    if (l.At != 0) o["at"] = l.At;
    root["lastUpdate"] = std::move(o);
  }
  if (st.sweep_next) root["sweepNext"] = true;
  return base::json::Write(root, 2) + "\n";
}

}  // namespace

std::filesystem::path Updater::statePath() const { return PathFromText(opts_.StateDir) / "state.json"; }

namespace {

// A failed read and absent content both give an empty state silently, and text that does not
// decode gives one after a warning. The caller goes on in each case, and its next successful
// saveState replaces the damaged file.
StateFile loadState(const std::filesystem::path& path, logging::Logger& log) {
  auto text = platform::ReadFile(path, 1 << 20);
  if (!text || !*text) return {};
  auto st = DecodeState(**text);
  if (!st) {
    log.Warn("更新状态文件损坏，已忽略", {{"path", PathText(path)}, {"error", st.error()}});
    return {};
  }
  return std::move(*st);
}

// Writes a sibling file and renames it over the old one, so an interruption during the write
// leaves the previous state.json in place. Failures are logged and not returned, so callers cannot
// tell whether the state was stored.
void saveState(const std::filesystem::path& path, const StateFile& st, logging::Logger& log) {
  std::string text = EncodeState(st);
  if (auto r = platform::MakeDirs(path.parent_path()); !r) {
    log.Warn("创建更新状态目录失败", {{"error", r.error()}});
    return;
  }
  std::filesystem::path tmp = path;
  // Appends to the full name, giving state.json.tmp in the same folder, which keeps the rename
  // within one directory.
  tmp += ".tmp";
  auto file = OutFile::Create(tmp);
  base::Result<void> written = file ? (*file)->Write(text) : base::Fail(file.error());
  // The content is synced before the rename; otherwise a power loss could leave the final name on
  // unfinished data.
  if (written) written = (*file)->SyncAndClose();
  if (!written) {
    log.Warn("写入更新状态失败", {{"error", written.error()}});
    return;
  }
  if (auto ec = RenameFile(tmp, path)) log.Warn("更新状态落盘失败", {{"error", ec.message()}});
}

}  // namespace

// Keeps the last outcome and the sweep flag already in the file. run calls this before the
// restart, because the new process learns of the install only from this record.
void Updater::markPending(const std::string& version, const std::string& url) {
  StateFile st = loadState(statePath(), *log_);
  st.pending = Pending{version, url, clock_->NowMillis()};
  saveState(statePath(), st, *log_);
}

void Updater::recordLastUpdate(std::shared_ptr<const updater::LastUpdate> last) {
  StateFile st = loadState(statePath(), *log_);
  st.last_update = last;
  // The install has its verdict now; a pending record left behind would make the next Recover
  // judge it again.
  st.pending.reset();
  saveState(statePath(), st, *log_);
  // Taken only after the file work, so that callers of Status and LastUpdate do not wait on the
  // disk.
  std::lock_guard lock(mu_);
  last_update_ = std::move(last);
}

// Compares the recorded target with the running version. With 1.0.19 pending, a start as 1.0.19 is
// completed and a start as 1.0.18 is failed; an empty target gives nothing to compare and counts
// as completed. Without a pending record, the outcome stored in the file is published as it is.
void Updater::Recover() {
  StateFile st = loadState(statePath(), *log_);
  sweepFiles(false);
  // Tested before the verdict below can set the flag, so the clean-up requested by a completed
  // install is done by the following start and not by this one.
  if (st.sweep_next) {
    sweepFiles(true);
    st.sweep_next = false;
  }
  if (st.pending) {
    auto l = std::make_shared<updater::LastUpdate>();
    l->Version = st.pending->version;
    l->ActualVersion = opts_.Version;
    l->At = clock_->NowMillis();
    if (!st.pending->version.empty() && st.pending->version != opts_.Version) {
      l->Stage = "failed";
      l->Error = "更新未生效：当前运行的不是目标版本";
      log_->Warn("检测到未生效的更新", {{"target", st.pending->version}, {"actual", opts_.Version}});
    } else {
      l->Stage = "completed";
      st.sweep_next = true;
      log_->Info("更新成功，当前版本已生效", {{"version", opts_.Version}});
    }
    st.last_update = std::move(l);
    st.pending.reset();
  }
  {
    std::lock_guard lock(mu_);
    last_update_ = st.last_update;
  }
  // Saved even when nothing was pending, since this is also what stores the cleared sweep flag.
  saveState(statePath(), st, *log_);
}

// Considers only names that begin with the executable's own. For app.exe, app.exe.new-1 is removed
// on every call and app.exe.old-1 only when backups is true; app.exe itself stays, because nothing
// follows its name.
void Updater::sweepFiles(bool backups) {
  const std::filesystem::path exe = PathFromText(opts_.ExePath);
  const std::string base = PathText(exe.filename());
  std::error_code ec;
  std::filesystem::directory_iterator it(exe.parent_path(), ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::string name = PathText(entry.path().filename());
    if (!name.starts_with(base)) continue;
    std::string_view rest = std::string_view(name).substr(base.size());
    if (!rest.starts_with(".new-") && !(backups && rest.starts_with(".old-"))) continue;
    // Each removal has its own error code, so one file that cannot be deleted is logged and the
    // loop goes on to the rest.
    std::error_code rm;
    std::filesystem::remove(entry.path(), rm);
    if (rm) {
      log_->Debug("清理更新残留失败", {{"file", name}, {"error", rm.message()}});
    } else {
      log_->Info("已清理更新残留文件", {{"file", name}});
    }
  }
}

}  // namespace kiv::updater
