// The reference consumer: fetches from durable pull consumers through the project's
// NATS client (the one the agent pulls with) with the same batch size the agent uses and acknowledges every message,
// storing and forwarding nothing. One thread per subject on one connection, as the
// agent runs one task per session on its one connection.
//
// Each pull asks for a whole batch of what is there at once; only when nothing is
// there does it wait, and then for the first message only, so that a message is
// handed over the moment it arrives (no waiting to fill a batch).
//
//   kiv_bench_bare --url nats://… --stream S --subjects a,b --durables da,db
//                  --expect N [--batch 200] [--latency] [--timeout-s 120]
//
// Prints one JSON line: first_ns (first message in hand), end_ns (the last
// acknowledgement confirmed by a round trip), received, and with --latency the
// publish-to-hand-over percentiles in microseconds.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common.h"
#include "nats/conn.h"
#include "nats/jetstream.h"
#include "nats/pull.h"

using namespace kiv::bench;

namespace {

struct Shared {
  std::mutex mu;
  std::vector<int64_t> latencies;
  int64_t first_ns = 0;
  int64_t received = 0;
  int64_t duplicates = 0;
  bool failed = false;
};

// One fetch, waited for on the calling thread (the puller ends it on the connection's).
kiv::nats::FetchResult Pull(kiv::nats::Puller& puller, int batch, int64_t wait_ms, bool no_wait) {
  kiv::nats::FetchOptions o;
  o.batch = batch;
  o.wait = std::chrono::milliseconds(wait_ms);
  o.no_wait = no_wait;
  auto done = std::make_shared<std::promise<kiv::nats::FetchResult>>();
  auto f = done->get_future();
  puller.Fetch(o, [done](kiv::nats::FetchResult r) { done->set_value(std::move(r)); });
  return f.get();
}

void Consume(kiv::nats::Conn& nc, kiv::nats::JetStream& js, const std::string& stream, const std::string& subject,
             const std::string& durable, int64_t expect, int batch, bool latency, bool simple, int64_t deadline_ns,
             Shared& sh) {
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "pull subscribe %s: %s\n", durable.c_str(), why.c_str());
    std::lock_guard lock(sh.mu);
    sh.failed = true;
  };
  // The consumer must exist and take the subject it is named for.
  auto ci = js.GetConsumerInfo(stream, durable);
  if (!ci) return fail(ci.error().Text());
  if (!ci->config.filter_subject.empty() && ci->config.filter_subject != subject) {
    return fail("the consumer takes " + ci->config.filter_subject + ", not " + subject);
  }
  auto opened = kiv::nats::Puller::Open(nc, nc.Executor(), stream, durable);
  if (!opened) return fail(opened.error().Text());
  std::shared_ptr<kiv::nats::Puller> puller = std::move(*opened);
  std::vector<bool> seen(static_cast<size_t>(expect), false);
  int64_t unique = 0;
  std::vector<int64_t> lat;
  lat.reserve(latency ? static_cast<size_t>(expect) : 0);
  int64_t dups = 0;
  auto handle = [&](const std::vector<kiv::nats::Msg>& msgs) {
    const int64_t now = NowNs();
    {
      std::lock_guard lock(sh.mu);
      if (sh.first_ns == 0) sh.first_ns = now;
    }
    for (const auto& m : msgs) {
      int64_t seq = -1, t = 0;
      if (ReadPayload(m.data, seq, t) && seq >= 0 && seq < expect) {
        if (!seen[static_cast<size_t>(seq)]) {
          seen[static_cast<size_t>(seq)] = true;
          ++unique;
          if (latency) lat.push_back(now - t);
        } else {
          ++dups;
        }
      }
      (void)js.Ack(m.reply);
    }
  };
  while (unique < expect && NowNs() < deadline_ns) {
    if (simple) {
      // One waiting pull of a whole batch, for comparing the two ways of pulling.
      auto r = Pull(*puller, batch, 5000, false);
      if (!r.msgs.empty()) handle(r.msgs);
      continue;
    }
    // The wait bounds only a lost answer: a no-wait pull ends with the server's "no
    // more" status.
    auto r = Pull(*puller, batch, 5000, true);
    if (r.msgs.empty()) r = Pull(*puller, 1, 1000, false);
    if (r.msgs.empty()) continue;
    handle(r.msgs);
  }
  puller->Interrupt();
  std::lock_guard lock(sh.mu);
  sh.received += unique;
  sh.duplicates += dups;
  sh.latencies.insert(sh.latencies.end(), lat.begin(), lat.end());
}

}  // namespace

int main(int argc, char** argv) {
  Args args(argc, argv);
  const std::string url = args.Str("url", "nats://127.0.0.1:4222");
  const std::string stream = args.Str("stream", "KIV_SESSIONS");
  const auto subjects = args.List("subjects");
  const auto durables = args.List("durables");
  const int64_t expect = args.Int("expect", 1000);
  const int batch = static_cast<int>(args.Int("batch", 200));
  const bool latency = args.Has("latency");
  const bool simple = args.Has("simple-fetch");
  const int64_t deadline = NowNs() + args.Int("timeout-s", 120) * 1'000'000'000;
  if (subjects.empty() || subjects.size() != durables.size()) {
    std::fprintf(stderr, "--subjects and --durables must name the same number of items\n");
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

  Shared sh;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < subjects.size(); ++i) {
    threads.emplace_back(Consume, std::ref(*nc), std::ref(js), stream, subjects[i], durables[i], expect, batch,
                         latency, simple, deadline, std::ref(sh));
  }
  for (auto& t : threads) t.join();
  // Acknowledgements are sent without waiting; one round trip proves the server has
  // read them all.
  if (auto flushed = nc->Flush(std::chrono::seconds(10)); !flushed) {
    std::fprintf(stderr, "flush: %s\n", flushed.error().Text().c_str());
  }
  const int64_t end = NowNs();

  const int64_t total = expect * static_cast<int64_t>(subjects.size());
  const int64_t p50 = Percentile(sh.latencies, 0.50);
  const int64_t p99 = Percentile(sh.latencies, 0.99);
  std::printf(
      "{\"ok\":%s,\"first_ns\":%lld,\"end_ns\":%lld,\"received\":%lld,\"expected\":%lld,\"duplicates\":%lld,"
      "\"lat_n\":%zu,\"p50_us\":%.1f,\"p99_us\":%.1f}\n",
      (!sh.failed && sh.received == total) ? "true" : "false", static_cast<long long>(sh.first_ns),
      static_cast<long long>(end), static_cast<long long>(sh.received), static_cast<long long>(total),
      static_cast<long long>(sh.duplicates), sh.latencies.size(), p50 / 1000.0, p99 / 1000.0);
  std::fflush(stdout);

  nc->Close();
  return sh.failed || sh.received != total ? 1 : 0;
}
