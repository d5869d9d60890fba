// The reader of what a NATS server sends: fed the bytes as they arrive, in chunks of
// any size, it hands complete frames to a handler. Everything it reads comes from the
// network, so every length is bounded and every malformed frame is an error, never a
// guess.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "nats/msg.h"

namespace kiv::nats {

// The fields of a server's INFO the client acts on.
struct ServerInfo {
  std::string server_id;
  std::string server_name;
  std::string version;
  bool headers = false;
  bool auth_required = false;
  bool tls_required = false;
  int64_t max_payload = 1024 * 1024;
  // Other servers of the cluster, "host:port".
  std::vector<std::string> connect_urls;
};

// Parses the JSON of an INFO line. Unknown keys are ignored; a known key of the wrong
// type, or a max_payload that is not positive, is an error.
base::Result<ServerInfo> ParseInfo(std::string_view json);

// Parses a header block ("NATS/1.0[ status[ description]]\r\n" then "Name: value\r\n"
// lines and an empty line) into msg.status, msg.description and msg.headers.
base::Result<void> ParseHeaders(std::string_view block, Msg& msg);

class Parser {
 public:
  // Called on the thread that calls Feed, in the order of the input.
  class Handler {
   public:
    virtual ~Handler() = default;
    virtual void OnInfo(std::string_view json) = 0;
    virtual void OnMsg(uint64_t sid, Msg msg) = 0;
    virtual void OnPing() = 0;
    virtual void OnPong() = 0;
    virtual void OnOk() {}
    // The text of a -ERR without its quotes, e.g. "Authorization Violation".
    virtual void OnErr(std::string_view text) = 0;
  };

  // A control line (INFO's JSON included) longer than this is an error.
  static constexpr size_t kMaxControlLine = 64 * 1024;

  explicit Parser(Handler& handler) : handler_(handler) {}

  // The largest MSG/HMSG (header block and payload together) accepted; servers send
  // their own limit in INFO.
  void SetMaxPayload(size_t bytes) { max_payload_ = bytes; }
  size_t MaxPayload() const { return max_payload_; }

  // Reads `data`, calling the handler for every frame it completes. After an error
  // the parser refuses all input until Reset. The handler may not call Feed.
  base::Result<void> Feed(std::string_view data);

  // Forgets any partial frame and a past error (for a new connection).
  void Reset();

 private:
  enum class State { kLine, kPayload, kFailed };

  base::Result<void> ParseLine(std::string_view line);
  base::Result<void> ParseMsgArgs(std::string_view args, bool with_headers);
  base::Result<void> FinishMsg();
  base::Result<void> fail(std::string text);

  Handler& handler_;
  size_t max_payload_ = 1024 * 1024;
  State state_ = State::kLine;
  std::string line_;        // a control line split across chunks
  std::string error_;       // the text of the error that stopped the parser
  // The message being read.
  Msg msg_;
  uint64_t sid_ = 0;
  size_t header_len_ = 0;   // bytes of header block
  size_t total_len_ = 0;    // header block + payload
  size_t got_ = 0;          // of total_len_ + 2 (the closing CRLF)
  std::string header_block_;
};

}  // namespace kiv::nats
