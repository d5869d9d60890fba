// The reference consumer: fetches from durable pull consumers through the NATS C
// client with the same batch size the agent uses and acknowledges every message,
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
#include <nats/nats.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "common.h"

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

natsStatus Pull(natsSubscription* sub, int batch, int64_t wait_ms, bool no_wait, natsMsgList* list) {
  jsFetchRequest req;
  jsFetchRequest_Init(&req);
  req.Batch = batch;
  req.Expires = wait_ms * 1'000'000;
  req.NoWait = no_wait;
  return natsSubscription_FetchRequest(list, sub, &req);
}

void Consume(jsCtx* js, const std::string& stream, const std::string& subject, const std::string& durable,
             int64_t expect, int batch, bool latency, bool simple, int64_t deadline_ns, Shared& sh) {
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = stream.c_str();
  so.Consumer = durable.c_str();
  natsSubscription* sub = nullptr;
  jsErrCode code{};
  if (js_PullSubscribe(&sub, js, subject.c_str(), durable.c_str(), nullptr, &so, &code) != NATS_OK) {
    std::fprintf(stderr, "pull subscribe %s: %s\n", durable.c_str(), nats_GetLastError(nullptr));
    std::lock_guard lock(sh.mu);
    sh.failed = true;
    return;
  }
  std::vector<bool> seen(static_cast<size_t>(expect), false);
  int64_t unique = 0;
  std::vector<int64_t> lat;
  lat.reserve(latency ? static_cast<size_t>(expect) : 0);
  int64_t dups = 0;
  auto Handle = [&](natsMsgList& list) {
    const int64_t now = NowNs();
    {
      std::lock_guard lock(sh.mu);
      if (sh.first_ns == 0) sh.first_ns = now;
    }
    for (int i = 0; i < list.Count; ++i) {
      natsMsg* m = list.Msgs[i];
      int64_t seq = -1, t = 0;
      std::string_view p(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
      if (ReadPayload(p, seq, t) && seq >= 0 && seq < expect) {
        if (!seen[static_cast<size_t>(seq)]) {
          seen[static_cast<size_t>(seq)] = true;
          ++unique;
          if (latency) lat.push_back(now - t);
        } else {
          ++dups;
        }
      }
      natsMsg_Ack(m, nullptr);
    }
    natsMsgList_Destroy(&list);
  };
  while (unique < expect && NowNs() < deadline_ns) {
    natsMsgList list{};
    if (simple) {
      // The library's own batch call, for comparing the two ways of pulling.
      natsStatus st = natsSubscription_Fetch(&list, sub, batch, 5000, nullptr);
      if (st != NATS_OK || list.Count == 0) {
        natsMsgList_Destroy(&list);
        continue;
      }
      Handle(list);
      continue;
    }
    // The wait bounds only a lost answer: a no-wait pull ends with the server's "no
    // more" status. With no wait at all the call would return before the answer and
    // leave it queued for the next call, which the client library (3.4) mishandles.
    natsStatus st = Pull(sub, batch, 5000, true, &list);
    if (st != NATS_OK || list.Count == 0) {
      natsMsgList_Destroy(&list);
      list = natsMsgList{};
      st = Pull(sub, 1, 1000, false, &list);
    }
    if (st != NATS_OK || list.Count == 0) {
      natsMsgList_Destroy(&list);
      continue;
    }
    Handle(list);
  }
  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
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

  natsConnection* nc = nullptr;
  if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK) {
    std::fprintf(stderr, "connect: %s\n", nats_GetLastError(nullptr));
    return 1;
  }
  jsCtx* js = nullptr;
  natsConnection_JetStream(&js, nc, nullptr);

  Shared sh;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < subjects.size(); ++i) {
    threads.emplace_back(Consume, js, stream, subjects[i], durables[i], expect, batch, latency, simple, deadline,
                         std::ref(sh));
  }
  for (auto& t : threads) t.join();
  // Acknowledgements are sent without waiting; one round trip proves the server has
  // read them all.
  natsConnection_Flush(nc);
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

  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  nats_Close();
  return sh.failed || sh.received != total ? 1 : 0;
}
