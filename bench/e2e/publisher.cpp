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
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "common.h"
#include "nats/conn.h"
#include "nats/jetstream.h"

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

  kiv::nats::Options no;
  no.servers = url;
  auto conn = kiv::nats::Conn::Connect(std::move(no));
  if (!conn) {
    std::fprintf(stderr, "connect: %s\n", conn.error().Text().c_str());
    return 1;
  }
  std::shared_ptr<kiv::nats::Conn> nc = std::move(*conn);
  kiv::nats::JetStream js(*nc);
  auto window = std::make_unique<kiv::nats::PublishWindow>(js, 2000);

  int64_t published = 0;
  const int64_t start = NowNs();
  auto publish = [&](const std::string& subject, int64_t seq) {
    window->Publish(subject, {}, MakePayload(seq, NowNs(), size));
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
  const bool done = window->Wait(std::chrono::seconds(60));
  // Refused or timed out, and on a time-out of the wait, still unanswered.
  const uint64_t answered = window->Acked() + window->Failed();
  const int64_t failures = static_cast<int64_t>(window->Failed()) + (published - static_cast<int64_t>(answered));
  if (window->Failed() > 0) std::fprintf(stderr, "publish: %s\n", window->FirstError().c_str());
  const int64_t end = NowNs();
  std::printf("{\"ok\":%s,\"published\":%lld,\"failures\":%lld,\"start_ns\":%lld,\"end_ns\":%lld}\n",
              (done && failures == 0) ? "true" : "false", static_cast<long long>(published),
              static_cast<long long>(failures),
              static_cast<long long>(start), static_cast<long long>(end));
  std::fflush(stdout);
  window.reset();
  nc->Close();
  return done && failures == 0 ? 0 : 1;
}
