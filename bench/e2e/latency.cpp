// Scenario: latency at a fixed publish rate, agent and bare consumer on the same messages.
#include "driver.h"

namespace kiv::bench {

void Driver::Latency(int64_t rate, int64_t count) {
  auto agent = NewAgent("latency");
  if (!agent) return;
  for (int rep = 0; rep < std::max(1, reps_ / 2 + 1); ++rep) {
    const std::string session = "lat-" + std::to_string(rep);
    const std::string subject = kPrefix + session;
    const std::string bare_durable = "bare-" + session;
    nats_->AddConsumer(bare_durable, subject);
    nats_->AddConsumer("kiv-session-" + session, subject);
    commit_.push_back(MeasureCommit(agent->dir(), 10));
    Process bare(bins_.bare,
                 {"--url", nats_->Url(), "--subjects", subject, "--durables", bare_durable, "--expect",
                  std::to_string(count), "--batch", std::to_string(kPullBatch), "--latency", "--timeout-s", "300"}, {},
                 work_ + "/bare-" + session + ".err", work_ + "/bare-" + session + ".out");
    Process page(bins_.page,
                 {"--port", std::to_string(agent->port()), "--sessions", session, "--pages", "1", "--expect",
                  std::to_string(count), "--timeout-s", "300", "--latency-dump", work_ + "/latency-" + session + ".txt"}, {},
                 work_ + "/page-" + session + ".err", work_ + "/page-" + session + ".out");
    if (!page.WaitForStdout("READY", 30s)) {
      std::fprintf(stderr, "latency page did not subscribe: %s\n", page.Stderr().c_str());
      ++lat_runs_;
      ++lat_failed_;
      ReviveIfDead(agent, "latency run " + session, "latency");
      if (!agent) return;
      continue;
    }
    // What the earlier scenarios left in the page cache goes to disk now, not in the
    // middle of this run, where its writeback lengthened the agent's commits and the
    // tail measured the scenario before.
    ::sync();
    // Both consumers bound and waiting before the first message goes out.
    std::this_thread::sleep_for(1s);
    Publish({subject}, count, "pub-" + session, rate);
    WaitWhileAlive(page, 120s, agent->Pid());
    bare.Wait(120s);
    auto pr = LastJson(page.Stdout());
    auto br = LastJson(bare.Stdout());
    ++lat_runs_;
    if (!Ok(pr) || !Ok(br)) {
      std::fprintf(stderr, "latency run %d incomplete: page %s bare %s\n", rep + 1, page.Stdout().c_str(),
                   bare.Stdout().c_str());
      ++lat_failed_;
      ReviveIfDead(agent, "latency run " + session, "latency");
      if (!agent) return;
      continue;
    }
    lat_agent_p50_.push_back(Dbl(pr, "p50_us") / 1000);
    lat_agent_p99_.push_back(Dbl(pr, "p99_us") / 1000);
    lat_bare_p50_.push_back(Dbl(br, "p50_us") / 1000);
    lat_bare_p99_.push_back(Dbl(br, "p99_us") / 1000);
    std::printf("  latency, rep %d: agent p50 %.2f ms p99 %.2f ms; bare p50 %.2f ms p99 %.2f ms; commit %.2f ms\n",
                rep + 1, lat_agent_p50_.back(), lat_agent_p99_.back(), lat_bare_p50_.back(), lat_bare_p99_.back(),
                commit_.back().one_row_ms);
    std::fflush(stdout);
  }
  if (agent) StopAgent(*agent, "the latency runs");
}

}  // namespace kiv::bench
