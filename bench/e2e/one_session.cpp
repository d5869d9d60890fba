// Scenario: one session, the bare consumer against the agent ingesting and delivering.
#include "driver.h"

namespace kiv::bench {

// Per repetition three runs on the same backlog of n messages (one subject per run,
// identical content): the bare consumer; the agent with a page that opens the
// session and leaves (ingest: storing and acknowledging to JetStream only); the
// agent with a page that stays and acknowledges (delivery). Each agent run gets an
// agent of its own, so unacknowledged rows of one run cannot load the next.
void Driver::OneSession(int64_t n) {
  for (int rep = 0; rep < reps_; ++rep) {
    const std::string tag = "one-" + std::to_string(rep);
    const std::string bare_subject = std::string(kPrefix) + tag + "-bare";
    const std::string ingest_session = tag + "-ingest", delivery_session = tag + "-delivery";
    const std::string memory_session = tag + "-memory";
    const std::string bare_durable = "bare-" + tag;
    std::vector<std::string> subjects{bare_subject, kPrefix + ingest_session, kPrefix + delivery_session};
    if (!memory_root_.empty()) subjects.push_back(kPrefix + memory_session);
    if (!Publish(subjects, n, "pub-" + tag)) {
      std::fprintf(stderr, "publishing %s failed\n", tag.c_str());
      continue;
    }
    nats_->AddConsumer(bare_durable, bare_subject);
    nats_->AddConsumer("kiv-session-" + ingest_session, kPrefix + ingest_session);
    nats_->AddConsumer("kiv-session-" + delivery_session, kPrefix + delivery_session);
    if (!memory_root_.empty()) nats_->AddConsumer("kiv-session-" + memory_session, kPrefix + memory_session);

    double bare_rate = 0, ingest = 0, delivery = 0, ingest_with_page = 0;
    std::string bare_cpu, ingest_cpu, delivery_cpu, ingest_thread, delivery_thread;
    auto run_bare = [&] {
      const double nats0 = ProcCpuSeconds(nats_->Pid());
      Process c(bins_.bare,
                {"--url", nats_->Url(), "--subjects", bare_subject, "--durables", bare_durable, "--expect",
                 std::to_string(n), "--batch", std::to_string(kPullBatch)}, {},
                work_ + "/bare-" + tag + ".err", work_ + "/bare-" + tag + ".out");
      Watch w = WatchConsumers(*nats_, {bare_durable}, true, 300s);
      c.Wait(60s);
      if (w.first_ns && w.done_ns) bare_rate = n / (Ms(w.done_ns - w.first_ns) / 1000);
      const double nats_s = ProcCpuSeconds(nats_->Pid()) - nats0;
      bare_cpu = Fmt("bare %.2f", c.CpuSeconds()) + Fmt(" + nats-server %.2f", nats_s);
      if (bare_rate > 0) one_bare_cpu_us_.push_back((c.CpuSeconds() + nats_s) * 1e6 / static_cast<double>(n));
    };
    // `stay`: the page stays and acknowledges everything; otherwise it only opens
    // the session.
    auto run_agent = [&](const std::string& session, bool stay, double& js_rate, double& page_rate,
                         std::string& cpu, const std::string& root = "") {
      auto agent = NewAgent("agent-" + session, root);
      if (!agent) return;
      commit_.push_back(MeasureCommit(agent->dir(), 5));
      ThreadTimes store_thread(agent->Pid(), "kiv-store");
      const double nats0 = ProcCpuSeconds(nats_->Pid()), agent0 = ProcCpuSeconds(agent->Pid());
      std::vector<std::string> args{"--port", std::to_string(agent->port()), "--sessions", session, "--pages", "1",
                                    "--timeout-s", "300"};
      if (stay) args.insert(args.end(), {"--expect", std::to_string(n)});
      else args.push_back("--connect-only");
      Process page(bins_.page, args, {}, work_ + "/page-" + session + ".err", work_ + "/page-" + session + ".out");
      Watch w = WatchConsumers(*nats_, {"kiv-session-" + session}, true, 300s, agent->Pid());
      WaitWhileAlive(page, 300s, agent->Pid());
      auto pr = LastJson(page.Stdout());
      if (w.first_ns && w.done_ns) js_rate = n / (Ms(w.done_ns - w.first_ns) / 1000);
      if (stay && Ok(pr) && w.first_ns) page_rate = n / (Ms(I64(pr, "done_ns") - w.first_ns) / 1000);
      if (stay && Ok(pr)) one_page_cpu_us_.push_back(page.CpuSeconds() * 1e6 / static_cast<double>(n));
      if (!Ok(pr)) std::fprintf(stderr, "page of %s failed: %s\n", session.c_str(), page.Stdout().c_str());
      cpu = Fmt("agent %.2f", ProcCpuSeconds(agent->Pid()) - agent0) + Fmt(" + page %.2f", page.CpuSeconds()) +
            Fmt(" + nats-server %.2f", ProcCpuSeconds(nats_->Pid()) - nats0);
      if (stay && Ok(pr)) {
        cpu += Fmt("; marked delivered when the page was done: %.0f",
                   static_cast<double>(MarkedDelivered(agent->dir(), {session}))) +
               Fmt(" of %.0f", static_cast<double>(n));
      }
      store_thread.Stop();
      // The thread that stores bounds a session: how much of the run it worked, and
      // how much it was ready to but waited for one of the machine's processors.
      const int64_t end_ns = stay && Ok(pr) ? I64(pr, "done_ns") : w.done_ns;
      if (const auto st = store_thread.Result(); st.threads > 0 && w.first_ns && end_ns > w.first_ns) {
        const double run_ms = Ms(end_ns - w.first_ns);
        if (root.empty()) {
          (stay ? delivery_thread : ingest_thread) = Fmt("ran %.0f ms", st.run_ms) +
                                                    Fmt(", waited %.0f ms for a processor", st.wait_ms) +
                                                    Fmt(", of a %.0f ms run", run_ms);
          (stay ? store_wait_delivery_ : store_wait_ingest_).push_back(st.wait_ms / run_ms);
          (stay ? store_run_delivery_ : store_run_ingest_).push_back(st.run_ms / run_ms);
        }
      }
      StopAgent(*agent, (stay ? "delivery run " : "ingest run ") + session);
    };
    double unused = 0, memory_delivery = 0, memory_js = 0;
    std::string memory_cpu;
    // Alternate the order, so that no side always meets a warmer cache or the
    // tail of the previous run's disk writes.
    if (rep % 2 == 0) {
      run_bare();
      run_agent(ingest_session, false, ingest, unused, ingest_cpu);
      run_agent(delivery_session, true, ingest_with_page, delivery, delivery_cpu);
    } else {
      run_agent(delivery_session, true, ingest_with_page, delivery, delivery_cpu);
      run_agent(ingest_session, false, ingest, unused, ingest_cpu);
      run_bare();
    }
    // Not a figure of the table: the same delivery run with the agent's database in
    // memory shows what the disk's writes and syncs cost it on this machine.
    if (!memory_root_.empty()) {
      run_agent(memory_session, true, memory_js, memory_delivery, memory_cpu, memory_root_);
      if (bare_rate > 0 && memory_delivery > 0) memory_ratio_.push_back(memory_delivery / bare_rate);
    }
    std::printf(
        "  one session, rep %d: bare %s; agent ingest %s (%.2f); page delivery %s (%.2f), "
        "JetStream acks meanwhile %s\n",
        rep + 1, Rate(bare_rate).c_str(), Rate(ingest).c_str(), bare_rate > 0 ? ingest / bare_rate : 0,
        Rate(delivery).c_str(), bare_rate > 0 ? delivery / bare_rate : 0, Rate(ingest_with_page).c_str());
    std::printf("    processor seconds: %s | ingest: %s | delivery: %s\n", bare_cpu.c_str(), ingest_cpu.c_str(),
                delivery_cpu.c_str());
    if (!ingest_thread.empty() || !delivery_thread.empty()) {
      std::printf("    the thread that stores: ingest %s | delivery %s\n", ingest_thread.c_str(),
                  delivery_thread.c_str());
    }
    if (memory_delivery > 0) {
      std::printf("    delivery with the agent's database in memory: %s (%.2f); processor seconds: %s\n",
                  Rate(memory_delivery).c_str(), bare_rate > 0 ? memory_delivery / bare_rate : 0,
                  memory_cpu.c_str());
    }
    std::fflush(stdout);
    // A run that did not finish gives no figure; it is counted and reported.
    ++one_runs_;
    if (bare_rate > 0) one_bare_.push_back(bare_rate);
    if (ingest > 0) one_ingest_.push_back(ingest);
    else ++ingest_failed_;
    if (delivery > 0) one_delivery_.push_back(delivery);
    else ++delivery_failed_;
    if (ingest_with_page > 0) one_ingest_with_page_.push_back(ingest_with_page);
    if (bare_rate > 0 && ingest > 0) ingest_ratio_.push_back(ingest / bare_rate);
    if (bare_rate > 0 && delivery > 0) delivery_ratio_.push_back(delivery / bare_rate);
  }
}

}  // namespace kiv::bench
