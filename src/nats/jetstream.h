// JetStream over a NATS connection: the API requests the agent, the demo back-end and
// the tests make, publishing with the stream's acknowledgement, and acknowledging a
// delivered message. Pulling is in pull.h.
//
// Every operation has an asynchronous form, whose callback runs exactly once on a
// thread of the connection (and must not block) — or at once on the calling thread
// when the request cannot be made (a name that cannot be a subject token) — and a
// synchronous form that waits for it. The synchronous forms must not be called on the connection's own threads:
// the answer they wait for would be handled by the thread that waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "nats/jsapi.h"
#include "nats/msg.h"

namespace kiv::nats {

struct JetStreamOptions {
  // Where the API listens; another prefix reaches a JetStream domain or an imported API.
  std::string api_prefix = "$JS.API.";
  // How long a request waits for the server's answer.
  std::chrono::milliseconds timeout{5000};
};

template <typename T>
using Done = std::function<void(base::Result<T>)>;

class JetStream {
 public:
  // `transport` must outlive this object and every callback it was given.
  explicit JetStream(Transport& transport, JetStreamOptions opts = {});

  const JetStreamOptions& Options() const { return opts_; }

  // The JetStream check: fails when the account has no JetStream (IsJetStreamNotEnabled)
  // or the server none at all (ErrNoResponders).
  void GetAccountInfo(Done<AccountInfo> done);
  base::Result<AccountInfo> GetAccountInfo();

  void GetStreamInfo(std::string_view stream, Done<StreamInfo> done);
  base::Result<StreamInfo> GetStreamInfo(std::string_view stream);

  void AddStream(const StreamConfig& cfg, Done<StreamInfo> done);
  base::Result<StreamInfo> AddStream(const StreamConfig& cfg);

  void GetConsumerInfo(std::string_view stream, std::string_view durable, Done<ConsumerInfo> done);
  base::Result<ConsumerInfo> GetConsumerInfo(std::string_view stream, std::string_view durable);

  // A durable consumer (cfg.durable_name is required). Servers before 2.10 ignore the
  // action: creating an existing consumer updates it there, and updating a missing
  // one creates it.
  void AddConsumer(std::string_view stream, const ConsumerConfig& cfg, Done<ConsumerInfo> done);
  base::Result<ConsumerInfo> AddConsumer(std::string_view stream, const ConsumerConfig& cfg);
  void UpdateConsumer(std::string_view stream, const ConsumerConfig& cfg, Done<ConsumerInfo> done);
  base::Result<ConsumerInfo> UpdateConsumer(std::string_view stream, const ConsumerConfig& cfg);

  void DeleteConsumer(std::string_view stream, std::string_view durable, Done<void> done);
  base::Result<void> DeleteConsumer(std::string_view stream, std::string_view durable);

  // The message stored at `seq` (IsNoMessageFound when there is none).
  void GetMsg(std::string_view stream, uint64_t seq, Done<StoredMsg> done);
  base::Result<StoredMsg> GetMsg(std::string_view stream, uint64_t seq);

  // Publishes and waits for the stream's acknowledgement. A subject no stream takes
  // fails with ErrNoResponders; a refusal of the stream (e.g. a Nats-Expected-Stream
  // that does not match) with its API error.
  void Publish(std::string subject, std::vector<Header> headers, std::string data, Done<PubAck> done);
  base::Result<PubAck> Publish(std::string subject, std::vector<Header> headers, std::string data);

  // Acknowledgements of a delivered message, sent to its reply subject, which must be
  // one JetStream gave ("$JS.ACK.…"). Not confirmed by the server.
  base::Result<void> Ack(std::string_view reply);
  base::Result<void> Nak(std::string_view reply);
  base::Result<void> NakWithDelay(std::string_view reply, std::chrono::nanoseconds delay);
  base::Result<void> Term(std::string_view reply);

 private:
  template <typename T>
  void Request(std::string subject, std::string body, std::function<base::Result<T>(std::string_view)> decode,
               Done<T> done);
  void CreateOrUpdate(std::string_view stream, const ConsumerConfig& cfg, ConsumerAction action,
                      Done<ConsumerInfo> done);

  Transport& transport_;
  const JetStreamOptions opts_;
};

// Publishes many messages with at most `max_pending` waiting for their acknowledgement,
// for throughput: each Publish returns once there is room. Failures (refusals, time-outs)
// are counted, not returned, as a publisher that fires many messages only wants to know
// how many did not make it. Publish and Wait must not be called on the connection's
// threads. The publisher must outlive its outstanding publishes (Wait, or destroy it:
// the destructor waits for them).
class PublishWindow {
 public:
  PublishWindow(JetStream& js, size_t max_pending);
  ~PublishWindow();
  PublishWindow(const PublishWindow&) = delete;
  PublishWindow& operator=(const PublishWindow&) = delete;

  void Publish(std::string subject, std::vector<Header> headers, std::string data);
  // Waits until every publish has its answer, at most `timeout`; false on time-out.
  bool Wait(std::chrono::milliseconds timeout);

  uint64_t Acked() const;
  uint64_t Failed() const;
  // The first failure, for the log; empty when none.
  std::string FirstError() const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    size_t pending = 0;
    uint64_t acked = 0;
    uint64_t failed = 0;
    std::string first_error;
  };
  JetStream& js_;
  const size_t max_pending_;
  std::shared_ptr<State> state_;
};

}  // namespace kiv::nats
