// Owning wrappers for the NATS C client's objects and its error values. Internal to
// natsclient.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace kiv::natsclient::internal {

struct NatsDeleter {
  void operator()(natsConnection* p) const { natsConnection_Destroy(p); }
  void operator()(natsOptions* p) const { natsOptions_Destroy(p); }
  void operator()(natsSubscription* p) const { natsSubscription_Destroy(p); }
  void operator()(natsMsg* p) const { natsMsg_Destroy(p); }
  void operator()(jsCtx* p) const { jsCtx_Destroy(p); }
  void operator()(jsConsumerInfo* p) const { jsConsumerInfo_Destroy(p); }
  void operator()(jsStreamInfo* p) const { jsStreamInfo_Destroy(p); }
  void operator()(jsMsgMetaData* p) const { jsMsgMetaData_Destroy(p); }
  void operator()(jsPubAck* p) const { jsPubAck_Destroy(p); }
  void operator()(jsAccountInfo* p) const { jsAccountInfo_Destroy(p); }
};

using ConnPtr = std::unique_ptr<natsConnection, NatsDeleter>;
using OptionsPtr = std::unique_ptr<natsOptions, NatsDeleter>;
using SubPtr = std::unique_ptr<natsSubscription, NatsDeleter>;
using MsgPtr = std::unique_ptr<natsMsg, NatsDeleter>;
using ConsumerInfoPtr = std::unique_ptr<jsConsumerInfo, NatsDeleter>;
using StreamInfoPtr = std::unique_ptr<jsStreamInfo, NatsDeleter>;
using MetaPtr = std::unique_ptr<jsMsgMetaData, NatsDeleter>;
using PubAckPtr = std::unique_ptr<jsPubAck, NatsDeleter>;
using AccountInfoPtr = std::unique_ptr<jsAccountInfo, NatsDeleter>;

// A shared JetStream context: holders keep the context (and through it the
// connection's memory) valid even while the owner closes the connection.
inline std::shared_ptr<jsCtx> ShareJS(jsCtx* js) { return std::shared_ptr<jsCtx>(js, NatsDeleter{}); }

// A failed NATS call: the status, JetStream's error code when the server gave one,
// and the most specific text the library had.
struct Failure {
  natsStatus status = NATS_OK;
  jsErrCode js_code = static_cast<jsErrCode>(0);
  std::string text;

  base::Error ToError() const { return base::Error(text); }
};

// Reads the calling thread's last library error for `s`. The library prefixes its
// detail with "(file.c:line): ", which says nothing to a reader of the log.
inline Failure LastFailure(natsStatus s, jsErrCode code = static_cast<jsErrCode>(0)) {
  Failure f{s, code, natsStatus_GetText(s)};
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  if (detail != nullptr && last == s) {
    std::string d = detail;
    if (!d.empty() && d.front() == '(') {
      size_t end = d.find("): ");
      if (end != std::string::npos) d.erase(0, end + 3);
    }
    if (!d.empty()) f.text = d;
  }
  return f;
}

// Whole seconds as the log writes durations: "3s", "1m0s", "24h0m0s".
inline std::string DurationText(int64_t seconds) {
  int64_t h = seconds / 3600, m = (seconds % 3600) / 60, s = seconds % 60;
  if (h > 0) return std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(s) + "s";
  if (m > 0) return std::to_string(m) + "m" + std::to_string(s) + "s";
  return std::to_string(s) + "s";
}

}  // namespace kiv::natsclient::internal
