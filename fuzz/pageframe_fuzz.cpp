// The text frames any page on this machine can send to /ws.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/json.h"
#include "wsproxy/protocol.h"

namespace {

using kiv::wsproxy::ClientMessage;
using kiv::wsproxy::UpdateConfigPatch;

template <typename T>
void WriteOptional(kiv::base::json::Writer& w, std::string_view key, const std::optional<T>& v) {
  if (!v) return;
  w.Key(key);
  if constexpr (std::is_same_v<T, std::string>) {
    w.String(*v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(*v);
  } else {
    w.Int(*v);
  }
}

void WriteIDs(kiv::base::json::Writer& w, std::string_view key, const std::vector<int64_t>& ids) {
  w.Key(key).BeginArray();
  for (int64_t id : ids) w.Int(id);
  w.EndArray();
}

// The decoded frame written back with the keys as the SDK spells them.
std::string Canonical(const ClientMessage& m) {
  std::string out;
  kiv::base::json::Writer w(out);
  w.BeginObject();
  w.Key("type").String(m.type);
  w.Key("messageId").Int(m.message_id);
  WriteIDs(w, "messageIds", m.message_ids);
  WriteIDs(w, "duplicateMessageIds", m.duplicate_message_ids);
  w.Key("fromId").Int(m.gap_from_id);
  w.Key("toId").Int(m.gap_to_id);
  w.Key("url").String(m.url);
  w.Key("version").String(m.version);
  w.Key("sha256").String(m.sha256);
  w.Key("os").String(m.os);
  w.Key("arch").String(m.arch);
  w.Key("force").Bool(m.force);
  w.Key("requestId").String(m.request_id);
  if (m.config) {
    const UpdateConfigPatch& p = *m.config;
    w.Key("config").BeginObject();
    WriteOptional(w, "url", p.url);
    WriteOptional(w, "appId", p.appId);
    WriteOptional(w, "intervalMinutes", p.intervalMinutes);
    WriteOptional(w, "prerelease", p.prerelease);
    WriteOptional(w, "autoUpdate", p.autoUpdate);
    w.EndObject();
  }
  w.EndObject();
  return out;
}

bool SamePatch(const std::optional<UpdateConfigPatch>& a, const std::optional<UpdateConfigPatch>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->url == b->url && a->appId == b->appId && a->intervalMinutes == b->intervalMinutes &&
         a->prerelease == b->prerelease && a->autoUpdate == b->autoUpdate;
}

bool Same(const ClientMessage& a, const ClientMessage& b) {
  return a.type == b.type && a.message_id == b.message_id && a.message_ids == b.message_ids &&
         a.duplicate_message_ids == b.duplicate_message_ids && a.gap_from_id == b.gap_from_id &&
         a.gap_to_id == b.gap_to_id && a.url == b.url && a.version == b.version && a.sha256 == b.sha256 &&
         a.os == b.os && a.arch == b.arch && a.force == b.force && a.request_id == b.request_id &&
         SamePatch(a.config, b.config);
}

// Boost.JSON's reader is not correctly rounded: the same digits can read as a
// neighbouring double depending on what follows them in the buffer (at its end or
// before white space). Doubles within two steps of each other are the same number
// written the same way; everything else must match exactly.
bool SameValue(const boost::json::value& a, const boost::json::value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case boost::json::kind::double_: {
      const double x = a.get_double(), y = b.get_double();
      if (boost::json::serialize(a) == boost::json::serialize(b)) return true;
      if (!std::isfinite(x) || !std::isfinite(y)) return false;
      const double up = std::nextafter(std::nextafter(x, HUGE_VAL), HUGE_VAL);
      const double down = std::nextafter(std::nextafter(x, -HUGE_VAL), -HUGE_VAL);
      return y >= down && y <= up;
    }
    case boost::json::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!SameValue(x[i], y[i])) return false;
      }
      return true;
    }
    case boost::json::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->key() != j->key() || !SameValue(i->value(), j->value())) return false;
      }
      return true;
    }
    default:
      return boost::json::serialize(a) == boost::json::serialize(b);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The same bytes as a stored payload flagged JSON: the validator agrees with the
  // reader, and the compacted form sent to pages reads as the same value.
  auto payload = kiv::base::json::Parse(text);
  if (kiv::base::json::Valid(text) != payload.has_value()) __builtin_trap();
  if (payload) {
    auto sent = kiv::base::json::Parse(kiv::wsproxy::EncodeData(text, true));
    // Compared through their text where it matters: the reader turns 0e999999999 into
    // NaN, which equals nothing.
    if (!sent || !SameValue(*sent, *payload)) __builtin_trap();
  }

  auto m = kiv::wsproxy::DecodeClientMessage(text);
  if (!m) return 0;

  // Only one JSON object (or null) is a frame.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (ec || !(v.is_object() || v.is_null())) __builtin_trap();

  // Whatever was read must read back the same from the frame the SDK would send.
  auto again = kiv::wsproxy::DecodeClientMessage(Canonical(*m));
  if (!again || !Same(*m, *again)) __builtin_trap();
  return 0;
}
