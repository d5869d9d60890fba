// Scenario: fan-out to many sessions with two pages each.
#include "driver.h"

namespace kiv::bench {

// Measures how fast a backlog spread over many sessions drains through the bare consumer, and
// through the agent to its pages. Each repetition publishes to fresh subjects, creates the
// consumers, then runs both sides one after the other on the same messages, timing each from the
// first delivery seen on the server. The two lambdas leave their rates in shared locals, where
// zero means the run gave no figure, and these feed the member vectors. One agent serves the
// repetitions and is replaced if it ends by itself; failing to replace it ends the scenario.
void Driver::FanOut(int sessions, int64_t per_session) {
  auto agent = NewAgent("fanout");
  if (!agent) return;
  // The diagnostic twin: the same load on an agent whose database is in memory.
  std::unique_ptr<Agent> memory_agent = memory_root_.empty() ? nullptr : NewAgent("fanout-memory", memory_root_);
  // Half of reps_, rounded up and at least one: 5 gives 3, and 0 or 1 gives 1.
  const int reps = std::max(1, (reps_ + 1) / 2);
  for (int rep = 0; rep < reps; ++rep) {
    std::vector<std::string> ids, subjects, bare_durables, agent_durables;
    std::vector<std::string> memory_ids, memory_durables, published;
    for (int i = 0; i < sessions; ++i) {
      // The repetition number keeps subjects and durables apart between repetitions, so an earlier
      // backlog is not delivered again. Repetition 1, session 3 gives subject kiv.session.fan-1-3
      // and durable kiv-session-fan-1-3.
      ids.push_back("fan-" + std::to_string(rep) + "-" + std::to_string(i));
      subjects.push_back(kPrefix + ids.back());
      bare_durables.push_back("bare-" + ids.back());
      agent_durables.push_back("kiv-session-" + ids.back());
      if (memory_agent) {
        memory_ids.push_back("fanm-" + std::to_string(rep) + "-" + std::to_string(i));
        memory_durables.push_back("kiv-session-" + memory_ids.back());
      }
    }
    published = subjects;
    for (const auto& id : memory_ids) published.push_back(kPrefix + id);
    // The whole backlog is stored before a consumer exists, so publishing speed does not enter the
    // rates. A failed publish skips the repetition without counting it as a run or a failure.
    if (!Publish(published, per_session, "pub-fan-" + std::to_string(rep))) continue;
    for (int i = 0; i < sessions; ++i) {
      // Both durables filter the same subject and deliver from its start, so each side gets the
      // full backlog independently of the other.
      nats_->AddConsumer(bare_durables[i], subjects[i]);
      nats_->AddConsumer(agent_durables[i], subjects[i]);
      if (memory_agent) nats_->AddConsumer(memory_durables[i], kPrefix + memory_ids[i]);
    }
    // Counts each message once, however many pages receive it: 10 sessions of 1000 make 10000.
    const int64_t total = per_session * sessions;
    double bare_rate = 0, agent_rate = 0, summed_rate = 0;
    std::string bare_cpu, agent_cpu, agent_detail;
    auto run_bare = [&] {
      const double nats0 = ProcCpuSeconds(nats_->Pid());
      Process c(bins_.bare,
                {"--url", nats_->Url(), "--subjects", Join(subjects), "--durables", Join(bare_durables), "--expect",
                 std::to_string(per_session), "--batch", std::to_string(kPullBatch), "--timeout-s", "300"}, {},
                work_ + "/bare-fan.err", work_ + "/bare-fan.out");
      RssSampler rss(c.Pid());
      // Returns once each durable has delivered something, while the program keeps running; only
      // first_ns is used, and zero means no delivery was seen.
      Watch w = WatchConsumers(*nats_, bare_durables, false, 60s);
      c.Wait(300s);
      bare_peak_kib_ = std::max<int64_t>(bare_peak_kib_, rss.Stop());
      auto br = LastJson(c.Stdout());
      // Starting at the first delivery leaves process start and connecting out of the rate. 10000
      // messages in 2e9 ns are 2000 ms, or 2 s, giving 5000 per second.
      if (Ok(br) && w.first_ns) bare_rate = total / (Ms(I64(br, "end_ns") - w.first_ns) / 1000);
      if (!Ok(br)) std::fprintf(stderr, "bare fan-out incomplete: %s %s\n", c.Stdout().c_str(), c.Stderr().c_str());
      const double nats_s = ProcCpuSeconds(nats_->Pid()) - nats0;
      bare_cpu = Fmt("bare %.2f", c.CpuSeconds()) + Fmt(" + nats-server %.2f", nats_s);
      // The server's share is a difference because it runs on between runs, while the consumer is
      // a new process. 0.3 s plus 0.2 s over 10000 messages is 50 microseconds each.
      if (bare_rate > 0) fan_bare_cpu_us_.push_back((c.CpuSeconds() + nats_s) * 1e6 / static_cast<double>(total));
    };
    auto run_agent = [&] {
      const double nats0 = ProcCpuSeconds(nats_->Pid()), agent0 = ProcCpuSeconds(agent->Pid());
      RssSampler rss(agent->Pid());
      Process page(bins_.page,
                   {"--port", std::to_string(agent->port()), "--sessions", Join(ids), "--pages", "2", "--expect",
                    std::to_string(per_session), "--timeout-s", "300"}, {},
                   work_ + "/page-fan.err", work_ + "/page-fan.out");
      Watch w = WatchConsumers(*nats_, agent_durables, false, 60s, agent->Pid());
      // Watching the agent's pid ends the wait early after a crash instead of using up the 300 s.
      WaitWhileAlive(page, 300s, agent->Pid());
      load_peak_kib_ = std::max<int64_t>(load_peak_kib_, rss.Stop());
      auto pr = LastJson(page.Stdout());
      if (Ok(pr) && w.first_ns) agent_rate = total / (Ms(I64(pr, "done_ns") - w.first_ns) / 1000);
      // How long opening the sessions took, and how long messages waited inside
      // the agent: the two places a fan-out run loses time.
      int64_t last_subscribed = 0, page_acks = 0;
      if (auto* pages = pr.if_contains("pages"); pages && pages->is_array()) {
        for (const auto& p : pages->get_array()) {
          if (!p.is_object()) continue;
          // The maximum picks the page that subscribed last.
          last_subscribed = std::max(last_subscribed, I64(p.get_object(), "subscribed_ns"));
          page_acks += I64(p.get_object(), "unique");
        }
      }
      // Every page acknowledges what it got: the same window, counting each page's
      // acknowledgements rather than each message once.
      if (Ok(pr) && w.first_ns) summed_rate = page_acks / (Ms(I64(pr, "done_ns") - w.first_ns) / 1000);
      if (Ok(pr)) agent_detail = Fmt("last page subscribed %.0f ms after the first connected", Ms(last_subscribed - I64(pr, "connect_ns"))) +
                     Fmt(", first message delivered by JetStream at %.0f ms", Ms(w.first_ns - I64(pr, "connect_ns"))) +
                     Fmt(", all acknowledged at %.0f ms", Ms(I64(pr, "done_ns") - I64(pr, "connect_ns"))) +
                     Fmt("; stored to page: median %.0f ms", Dbl(pr, "stored_to_page_p50_ms")) +
                     Fmt(", longest %.0f ms", Dbl(pr, "stored_to_page_max_ms"));
      if (!Ok(pr)) std::fprintf(stderr, "fan-out pages incomplete: %s\n", page.Stdout().c_str());
      if (Ok(pr)) fan_pages_cpu_us_.push_back(page.CpuSeconds() * 1e6 / static_cast<double>(total));
      if (Ok(pr)) {
        // Read as soon as the pages finish, so it can be below total while the marks catch up; -1
        // means the database could not be read.
        agent_detail += Fmt("; marked delivered when the pages were done: %.0f",
                            static_cast<double>(MarkedDelivered(agent->dir(), ids))) +
                        Fmt(" of %.0f", static_cast<double>(total));
      }
      agent_cpu = Fmt("agent %.2f", ProcCpuSeconds(agent->Pid()) - agent0) + Fmt(" + pages %.2f", page.CpuSeconds()) +
                  Fmt(" + nats-server %.2f", ProcCpuSeconds(nats_->Pid()) - nats0);
    };
    // Alternating the order keeps one side from going first in every repetition once there are two
    // or more.
    if (rep % 2 == 0) {
      run_bare();
      run_agent();
    } else {
      run_agent();
      run_bare();
    }
    double memory_rate = 0;
    if (memory_agent) {
      Process page(bins_.page,
                   {"--port", std::to_string(memory_agent->port()), "--sessions", Join(memory_ids), "--pages", "2",
                    "--expect", std::to_string(per_session), "--timeout-s", "300"}, {},
                   work_ + "/page-fan-memory.err", work_ + "/page-fan-memory.out");
      Watch w = WatchConsumers(*nats_, memory_durables, false, 60s, memory_agent->Pid());
      WaitWhileAlive(page, 300s, memory_agent->Pid());
      auto pr = LastJson(page.Stdout());
      if (Ok(pr) && w.first_ns) memory_rate = total / (Ms(I64(pr, "done_ns") - w.first_ns) / 1000);
      // Compared with the bare run of this same repetition, though the messages lie on subjects of
      // their own.
      if (bare_rate > 0 && memory_rate > 0) fan_memory_ratio_.push_back(memory_rate / bare_rate);
      // May leave memory_agent null; later repetitions then build no memory names and skip this
      // run.
      ReviveIfDead(memory_agent, "fan-out run in memory " + std::to_string(rep + 1), "fanout-memory", memory_root_);
    }
    std::printf("  fan-out, rep %d: bare %s, pages %s (%.2f); every page's acknowledgements %s (%.2f)\n", rep + 1,
                Rate(bare_rate).c_str(), Rate(agent_rate).c_str(), bare_rate > 0 ? agent_rate / bare_rate : 0,
                Rate(summed_rate).c_str(), bare_rate > 0 ? summed_rate / bare_rate : 0);
    if (memory_rate > 0) {
      std::printf("    with the agent's database in memory: pages %s (%.2f)\n", Rate(memory_rate).c_str(),
                  bare_rate > 0 ? memory_rate / bare_rate : 0);
    }
    std::printf("    processor seconds: %s | %s\n", bare_cpu.c_str(), agent_cpu.c_str());
    std::printf("    agent: %s\n", agent_detail.c_str());
    std::fflush(stdout);
    ++fan_runs_;
    if (bare_rate > 0) fan_bare_.push_back(bare_rate);
    // Only a missing agent figure counts as a failed run; a missing bare figure just leaves out
    // the ratios.
    if (agent_rate > 0) fan_agent_.push_back(agent_rate);
    else ++fan_failed_;
    if (bare_rate > 0 && agent_rate > 0) fan_ratio_.push_back(agent_rate / bare_rate);
    if (bare_rate > 0 && agent_rate > 0) {
      fan_summed_.push_back(summed_rate);
      fan_summed_ratio_.push_back(summed_rate / bare_rate);
    }
    ReviveIfDead(agent, "fan-out run " + std::to_string(rep + 1), "fanout");
    if (!agent) return;
  }
  if (memory_agent) StopAgent(*memory_agent, "the fan-out runs in memory");
  if (!agent) return;
  // Must be read before StopAgent, while the process still exists. It covers only the current
  // agent process, not one replaced earlier.
  hwm_kib_ = ProcStatusKiB(agent->Pid(), "VmHWM");
  StopAgent(*agent, "the fan-out runs");
}

}  // namespace kiv::bench
