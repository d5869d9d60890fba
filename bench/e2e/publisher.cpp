// Publishes test messages (1 KiB, or --size bytes) to JetStream subjects, each carrying its number and
// the moment it was handed to the client.
//
//   kiv_bench_pub --url nats://… --subjects a,b --count N [--rate R] [--start-seq 0]
//                 [--size BYTES]
//
// Without --rate (or with 0) the messages go out as fast as the server confirms them
// (asynchronous publishing with a bounded window), subject after subject, message
// number by message number. With --rate they go out at R messages per second in
// total, round robin over the subjects, on a fixed schedule that does not drift.
// Returns once every publish is confirmed; prints {"published":…,"start_ns":…,"end_ns":…}.
#include <nats/nats.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "common.h"

using namespace kiv::bench;

int main(int argc, char** argv) {
  Args args(argc, argv);
  const std::string url = args.Str("url", "nats://127.0.0.1:4222");
  const auto subjects = args.List("subjects");
  const int64_t count = args.Int("count", 1000);
  const int64_t rate = args.Int("rate", 0);
  const int64_t first_seq = args.Int("start-seq", 0);
  const auto size = static_cast<size_t>(args.Int("size", static_cast<int64_t>(kPayloadSize)));
  if (subjects.empty()) {
    std::fprintf(stderr, "--subjects is required\n");
    return 2;
  }

  natsConnection* nc = nullptr;
  if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK) {
    std::fprintf(stderr, "connect: %s\n", nats_GetLastError(nullptr));
    return 1;
  }
  static std::atomic<int> rejected{0};
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.PublishAsync.MaxPending = 2000;
  jo.PublishAsync.ErrHandler = [](jsCtx*, jsPubAckErr*, void*) { rejected.fetch_add(1); };
  jsCtx* js = nullptr;
  natsConnection_JetStream(&js, nc, &jo);

  int64_t published = 0;
  int failures = 0;
  const int64_t start = NowNs();
  auto publish = [&](const std::string& subject, int64_t seq) {
    std::string p = MakePayload(seq, NowNs(), size);
    if (js_PublishAsync(js, subject.c_str(), p.data(), static_cast<int>(p.size()), nullptr) != NATS_OK) ++failures;
    ++published;
  };

  if (rate <= 0) {
    for (const auto& subject : subjects) {
      for (int64_t i = 0; i < count; ++i) publish(subject, first_seq + i);
    }
  } else {
    const int64_t period_ns = 1'000'000'000 / rate;
    int64_t next = NowNs();
    for (int64_t i = 0; i < count; ++i) {
      for (const auto& subject : subjects) {
        while (NowNs() < next) {
          int64_t left = next - NowNs();
          if (left > 200'000) std::this_thread::sleep_for(std::chrono::nanoseconds(left - 100'000));
        }
        publish(subject, first_seq + i);
        next += period_ns;
      }
    }
  }
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = 60000;
  natsStatus done = js_PublishAsyncComplete(js, &po);
  natsMsgList pending{};
  if (js_PublishAsyncGetPendingList(&pending, js) == NATS_OK) {
    failures += pending.Count;
    natsMsgList_Destroy(&pending);
  }
  failures += rejected.load();
  const int64_t end = NowNs();
  std::printf("{\"ok\":%s,\"published\":%lld,\"failures\":%d,\"start_ns\":%lld,\"end_ns\":%lld}\n",
              (done == NATS_OK && failures == 0) ? "true" : "false", static_cast<long long>(published), failures,
              static_cast<long long>(start), static_cast<long long>(end));
  std::fflush(stdout);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  nats_Close();
  return done == NATS_OK && failures == 0 ? 0 : 1;
}
