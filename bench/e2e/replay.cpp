// Scenario: replay of stored messages to a page that connects again.
#include "driver.h"

namespace kiv::bench {

// Measures how fast an agent hands stored messages to a page that connects again. The backlog is
// published before the consumer exists, a first page opens the session and leaves, and the agent's
// storing is timed without it. A second page then connects and is timed until it has everything.
// Both rates stay in members for the report.
void Driver::Replay(int64_t n) {
  auto agent = NewAgent("replay");
  if (!agent) return;
  const std::string session = "replay";
  const std::string subject = kPrefix + session;
  const std::string durable = "kiv-session-" + session;
  if (!Publish({subject}, n, "pub-replay")) return;
  nats_->AddConsumer(durable, subject);
  // A page opens the session and goes away; the agent keeps storing.
  {
    Process page(bins_.page,
                 {"--port", std::to_string(agent->port()), "--sessions", session, "--pages", "1", "--connect-only",
                  "--timeout-s", "30"}, {},
                 work_ + "/page-replay-0.err", work_ + "/page-replay-0.out");
    Watch w = WatchConsumers(*nats_, {durable}, true, 600s, agent->Pid());
    page.Wait(30s);
    if (w.first_ns && w.done_ns) replay_ingest_ = n / (Ms(w.done_ns - w.first_ns) / 1000);
  }
  std::this_thread::sleep_for(1s);
  const double agent0 = ProcCpuSeconds(agent->Pid());
  Process page(bins_.page,
               {"--port", std::to_string(agent->port()), "--sessions", session, "--pages", "1", "--expect",
                std::to_string(n), "--timeout-s", "600"}, {},
               work_ + "/page-replay.err", work_ + "/page-replay.out");
  WaitWhileAlive(page, 600s, agent->Pid());
  auto pr = LastJson(page.Stdout());
  // Nanoseconds become milliseconds, then seconds: 100,000 messages in 4,000 ms give 100,000 / 4 =
  // 25,000 a second.
  if (Ok(pr)) replay_rate_ = n / (Ms(I64(pr, "done_ns") - I64(pr, "connect_ns")) / 1000);
  else std::fprintf(stderr, "replay page incomplete: %s\n", page.Stdout().c_str());
  replay_failed_ = replay_rate_ <= 0 || replay_ingest_ <= 0;
  std::printf("  replay: %lld stored messages ingested at %s with no page; replayed at %s\n",
              static_cast<long long>(n), Rate(replay_ingest_).c_str(), Rate(replay_rate_).c_str());
  // Read before StopAgent, because ProcCpuSeconds gives 0 once the process is gone and the
  // difference would turn negative.
  std::printf("    processor seconds of the replay: agent %.2f + page %.2f\n", ProcCpuSeconds(agent->Pid()) - agent0,
              page.CpuSeconds());
  std::fflush(stdout);
  StopAgent(*agent, "the replay");
}

}  // namespace kiv::bench
