// Scenario: memory with a page that reads slowly.
#include "driver.h"

namespace kiv::bench {

// One page of a session reads at `rate` bytes a second while `n` messages of
// `size` bytes are published to it; it stays until the agent has stored them all,
// then leaves. The agent's resident size: idle before, the peak over the run, and
// a few seconds after the page left, against idle.
void Driver::SlowPage(int64_t n, int64_t size, int64_t rate) {
  auto agent = NewAgent("slowpage");
  if (!agent) return;
  const std::string session = "slowpage";
  const std::string subject = kPrefix + session;
  const std::string durable = "kiv-session-" + session;
  nats_->AddConsumer(durable, subject);
  slow_idle_kib_ = ProcStatusKiB(agent->Pid(), "VmRSS");
  Process page(bins_.page,
               {"--port", std::to_string(agent->port()), "--sessions", session, "--pages", "1", "--expect",
                std::to_string(n), "--read-rate", std::to_string(rate), "--timeout-s", "1200"}, {},
               work_ + "/page-slow.err", work_ + "/page-slow.out");
  if (!page.WaitForStdout("READY", 30s)) std::fprintf(stderr, "the slow page did not subscribe\n");
  RssSampler sampler(agent->Pid());
  const int64_t t0 = NowNs();
  std::vector<std::string> args{"--url", nats_->Url(), "--subjects", subject, "--count", std::to_string(n),
                                "--size", std::to_string(size)};
  auto pub = RunTool(bins_.pub, args, "pub-slow", 600s);
  Watch w = WatchConsumers(*nats_, {durable}, true, 600s, agent->Pid());
  const double stored_s = Ms(NowNs() - t0) / 1000;
  page.Stop(2s);
  std::this_thread::sleep_for(5s);
  slow_peak_kib_ = sampler.Stop();
  slow_after_kib_ = ProcStatusKiB(agent->Pid(), "VmRSS");
  slow_failed_ = !Ok(pub) || w.done_ns == 0 || !ProcAlive(agent->Pid());
  std::printf("  slow page: %lld messages of %lld bytes stored in %.1f s while one page read %lld bytes/s; "
              "resident idle %.1f MiB, peak %.1f MiB, 5 s after the page left %.1f MiB%s\n",
              static_cast<long long>(n), static_cast<long long>(size), stored_s, static_cast<long long>(rate),
              slow_idle_kib_ / 1024.0, slow_peak_kib_ / 1024.0, slow_after_kib_ / 1024.0,
              slow_failed_ ? " (the run did not complete)" : "");
  std::fflush(stdout);
  StopAgent(*agent, "the slow page run");
}

}  // namespace kiv::bench
