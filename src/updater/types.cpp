/*
 * Turns the updater's records into JSON and maps refused install requests to their codes. Each
 * ToJSON builds one object in a local string through a Writer, adding keys in a fixed order. The
 * Opt helpers hold the omission rule, so whoever parses the result must take a missing key as
 * empty, zero or false.
 */
#include "updater/types.h"

#include <array>

#include "base/json.h"

namespace kiv::updater {

namespace {

using base::json::Writer;

void OptString(Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}
// The output cannot tell a real zero from an unset value, so a number whose zero matters is
// written with Key and Int directly, as the Status form does.
void OptInt(Writer& w, std::string_view key, int64_t v) {
  if (v != 0) w.Key(key).Int(v);
}
void OptBool(Writer& w, std::string_view key, bool v) {
  if (v) w.Key(key).Bool(true);
}

}  // namespace

base::Error StartError(std::string_view code, std::string msg) {
  return base::Error(std::move(msg), std::string(code));
}

std::string StartErrorCode(const base::Error& err) {
  static constexpr std::array<std::string_view, 6> kCodes = {
      kCodeInvalidURL, kCodeInvalidVersion, kCodeInvalidSHA256, kCodeInvalidPlatform, kCodeNotNewer, kCodeBusy};
  // Walks from the outermost error down through its causes and takes the first listed code. A
  // wrapper without a listed code around an update_busy error gives update_busy; other codes are
  // passed over.
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    for (auto c : kCodes) {
      if (e->Code() == c) return std::string(c);
    }
  }
  return std::string(kCodeUpdateFailed);
}

std::string ToJSON(const AvailableUpdate& a) {
  std::string out;
  Writer w(out);
  w.BeginObject().Key("version").String(a.Version).Key("url").String(a.URL);
  OptString(w, "sha256", a.SHA256);
  OptString(w, "notes", a.Notes);
  OptInt(w, "size", a.Size);
  w.EndObject();
  return out;
}

std::string ToJSON(const CheckResult& r) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  OptBool(w, "skipped", r.Skipped);
  OptBool(w, "upToDate", r.UpToDate);
  OptString(w, "latestVersion", r.LatestVersion);
  OptBool(w, "notified", r.Notified);
  OptString(w, "reason", r.Reason);
  OptString(w, "error", r.Err);
  w.EndObject();
  return out;
}

std::string ToJSON(const CheckState& s) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  OptBool(w, "checking", s.Checking);
  OptInt(w, "at", s.At);
  OptString(w, "latestVersion", s.LatestVersion);
  OptString(w, "result", s.Result);
  OptString(w, "reason", s.Reason);
  OptString(w, "error", s.Error);
  w.EndObject();
  return out;
}

std::string ToJSON(const Status& s) {
  std::string out;
  Writer w(out);
  // These four keys are written even at zero: an idle status shows progress, downloaded and total
  // as 0, and a request just accepted by Start shows progress as -1.
  w.BeginObject().Key("stage").String(s.Stage).Key("progress").Int(s.Progress);
  w.Key("downloaded").Int(s.Downloaded).Key("total").Int(s.Total);
  OptString(w, "version", s.Version);
  OptString(w, "url", s.URL);
  OptString(w, "error", s.Error);
  w.EndObject();
  return out;
}

std::string ToJSON(const LastUpdate& l) {
  std::string out;
  Writer w(out);
  w.BeginObject().Key("stage").String(l.Stage);
  OptString(w, "version", l.Version);
  OptString(w, "actualVersion", l.ActualVersion);
  OptString(w, "error", l.Error);
  OptInt(w, "at", l.At);
  w.EndObject();
  return out;
}

}  // namespace kiv::updater
