// What a site's back-end holds for the tests: a NATS connection that rides out server
// restarts (it reconnects for ever) and its JetStream context, able to create streams.
// Tests add the publishing they need on top.
#pragma once

#include <nats/nats.h>

#include <string>

namespace kiv::testing {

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

  // A file-backed stream of one subject (a pattern such as "kiv.session.>" is one).
  bool AddStream(const std::string& name, const std::string& subject) {
    jsStreamConfig sc;
    jsStreamConfig_Init(&sc);
    sc.Name = name.c_str();
    const char* subjects[] = {subject.c_str()};
    sc.Subjects = subjects;
    sc.SubjectsLen = 1;
    sc.Storage = js_FileStorage;
    jsStreamInfo* si = nullptr;
    jsErrCode code{};
    natsStatus s = js_AddStream(&si, js_, &sc, nullptr, &code);
    jsStreamInfo_Destroy(si);
    return s == NATS_OK;
  }

 protected:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
};

}  // namespace kiv::testing
