// What a site's back-end holds for the tests: a NATS connection that rides out server
// restarts (it reconnects for ever) and its JetStream context, able to create streams.
// Tests add the publishing they need on top.
#pragma once

#include <nats/nats.h>

#include <string>
#include <vector>

namespace kiv::testing {

// A file-backed stream of the given subjects (patterns such as "kiv.session.>" count
// as one).
inline bool AddFileStream(jsCtx* js, const std::string& name, const std::vector<std::string>& subjects) {
  jsStreamConfig sc;
  jsStreamConfig_Init(&sc);
  sc.Name = name.c_str();
  std::vector<const char*> subs;
  for (const auto& s : subjects) subs.push_back(s.c_str());
  sc.Subjects = subs.data();
  sc.SubjectsLen = static_cast<int>(subs.size());
  sc.Storage = js_FileStorage;
  jsStreamInfo* si = nullptr;
  jsErrCode code{};
  natsStatus st = js_AddStream(&si, js, &sc, nullptr, &code);
  jsStreamInfo_Destroy(si);
  return st == NATS_OK;
}

class JsBackend {
 public:
  explicit JsBackend(const std::string& url) {
    natsOptions* o = nullptr;
    natsOptions_Create(&o);
    natsOptions_SetURL(o, url.c_str());
    natsOptions_SetMaxReconnect(o, -1);
    natsOptions_SetReconnectWait(o, 200);
    natsOptions_SetTimeout(o, 2000);
    if (natsConnection_Connect(&nc_, o) == NATS_OK) {
      jsOptions jo;
      jsOptions_Init(&jo);
      jo.Wait = 2000;
      natsConnection_JetStream(&js_, nc_, &jo);
    }
    natsOptions_Destroy(o);
  }
  ~JsBackend() {
    jsCtx_Destroy(js_);
    natsConnection_Destroy(nc_);
  }
  JsBackend(const JsBackend&) = delete;
  JsBackend& operator=(const JsBackend&) = delete;

  bool ok() const { return js_ != nullptr; }

  bool AddStream(const std::string& name, const std::string& subject) {
    return AddFileStream(js_, name, {subject});
  }

 protected:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
};

}  // namespace kiv::testing
