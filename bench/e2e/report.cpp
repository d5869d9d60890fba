// The table: every figure next to its reference, as a ratio, with its goal.
#include "driver.h"

namespace kiv::bench {

// Turns the samples the scenarios left in the driver's members into a Markdown table, then into
// paragraphs that explain the figures. Each row pairs a median or peak with its reference and
// goal, and a shared helper words the result. The later paragraphs reuse the table's medians
// together with the disk and processor samples to work out ceilings, and most print only when
// their samples exist. Nothing is measured here, so the scenarios must have run before.
void Driver::Report() {
  std::vector<Row> rows;
  // A run that failed (the agent crashed, a page never got everything) makes the
  // figure a miss, whatever the runs that finished measured.
  auto verdict = [](bool measured, bool pass, int failed = 0, int runs = 0) -> std::string {
    // A missing figure outranks a miss, and the count of failed runs is added to either. A ratio
    // of 0.75 against 0.70 with 1 of 5 runs failed reads "MISS (1 of 5 runs failed)"; with no
    // sample at all and 5 failures it reads "NO FIGURE (5 of 5 runs failed)".
    std::string v = !measured ? "NO FIGURE" : (pass && failed == 0) ? "PASS" : "MISS";
    if (failed > 0) v += " (" + std::to_string(failed) + " of " + std::to_string(runs) + " runs failed)";
    return v;
  };

  const double bare = Median(one_bare_);
  // A median of its own list, so it can differ from the quotient of the two medians printed in the
  // same row.
  const double ingest_ratio = Median(ingest_ratio_);
  rows.push_back({"ingest, one session (msg/s committed and acked to JetStream)", Rate(Median(one_ingest_)),
                  Rate(bare) + " bare", Fmt("%.2f", ingest_ratio), "≥ 0.70",
                  verdict(!ingest_ratio_.empty(), ingest_ratio >= 0.70, ingest_failed_, one_runs_)});
  const double delivery_ratio = Median(delivery_ratio_);
  rows.push_back({"delivery, one session (msg/s acked by the page)", Rate(Median(one_delivery_)), Rate(bare) + " bare",
                  Fmt("%.2f", delivery_ratio), "≥ 0.60", verdict(!delivery_ratio_.empty(), delivery_ratio >= 0.60, delivery_failed_, one_runs_)});
  const double fan_ratio = Median(fan_ratio_);
  rows.push_back({"fan-out, 20 sessions × 2 pages (msg/s acked by both pages)", Rate(Median(fan_agent_)),
                  Rate(Median(fan_bare_)) + " bare", Fmt("%.2f", fan_ratio), "≥ 0.60",
                  verdict(!fan_ratio_.empty(), fan_ratio >= 0.60, fan_failed_, fan_runs_)});
  // Shares its reference, goal and failure count with the row above; only the way acknowledgements
  // are counted differs.
  const double fan_summed_ratio = Median(fan_summed_ratio_);
  rows.push_back({"fan-out, the same runs, every page's acknowledgements summed (msg/s)", Rate(Median(fan_summed_)),
                  Rate(Median(fan_bare_)) + " bare", Fmt("%.2f", fan_summed_ratio), "≥ 0.60",
                  verdict(!fan_summed_ratio_.empty(), fan_summed_ratio >= 0.60, fan_failed_, fan_runs_)});

  // Only the one-row commit time enters the latency bound; the batch commit is used further down
  // for throughput.
  std::vector<double> one_commit;
  for (auto& c : commit_) one_commit.push_back(c.one_row_ms);
  const double commit = Median(one_commit);
  const double bare_p50 = Median(lat_bare_p50_);
  // The latency allowed on top of the bare consumer: one flush interval, one commit and 2 ms of
  // slack. With a bare p50 of 1 ms, an interval of 20 and a commit of 3 ms the bound is 26 ms, and
  // p99 may reach 78 ms. The goal text spells the 20 out, so it must change together with
  // kDbFlushIntervalMs.
  const double bound = bare_p50 + kDbFlushIntervalMs + commit + 2;
  const double p50 = Median(lat_agent_p50_), p99 = Median(lat_agent_p99_);
  // Lower is better here, and the ratio is only shown: the verdict compares milliseconds with the
  // bound.
  rows.push_back({"latency p50, publish → page at 1,000 msg/s", Fmt("%.2f ms", p50),
                  Fmt("%.2f ms bare", bare_p50), Fmt("%.2f", bare_p50 > 0 ? p50 / bare_p50 : 0),
                  Fmt("≤ %.2f ms", bound) + " (bare p50 + 20 + " + Fmt("%.2f", commit) + " + 2)",
                  verdict(!lat_agent_p50_.empty(), p50 <= bound, lat_failed_, lat_runs_)});
  rows.push_back({"latency p99, publish → page at 1,000 msg/s", Fmt("%.2f ms", p99),
                  Fmt("%.2f ms bare", Median(lat_bare_p99_)),
                  Fmt("%.2f", Median(lat_bare_p99_) > 0 ? p99 / Median(lat_bare_p99_) : 0),
                  Fmt("≤ %.2f ms", 3 * bound) + " (3 × the p50 bound)",
                  verdict(!lat_agent_p99_.empty(), p99 <= 3 * bound, lat_failed_, lat_runs_)});
  // Without an ingest rate the ratio stays 0 instead of dividing by zero. 50,000 replayed against
  // 20,000 ingested a second gives 2.50, which meets the goal.
  const double replay_ratio = replay_ingest_ > 0 ? replay_rate_ / replay_ingest_ : 0;
  rows.push_back({"replay, 100,000 stored messages to a reconnecting page", Rate(replay_rate_),
                  Rate(replay_ingest_) + " ingest", Fmt("%.2f", replay_ratio), "≥ 2.00",
                  verdict(replay_rate_ > 0 && replay_ingest_ > 0, replay_ratio >= 2.0, replay_failed_ ? 1 : 0, 1)});
  const double idle_mib = Median(idle_kib_) / 1024;
  rows.push_back({"memory, resident idle (after start)", Fmt("%.1f MiB", idle_mib), "—", "—", "≤ 15 MiB",
                  verdict(!idle_kib_.empty(), idle_mib <= 15)});
  // Takes the larger of the two peaks, so the row shows the worse one. The ratio goes back to KiB:
  // 40,960 KiB against 20,480 bare prints 40.0 MiB and 2.00.
  const double load_mib = static_cast<double>(std::max(load_peak_kib_, hwm_kib_)) / 1024;
  rows.push_back({"memory, resident peak under the fan-out load", Fmt("%.1f MiB", load_mib),
                  Fmt("%.1f MiB bare", static_cast<double>(bare_peak_kib_) / 1024),
                  Fmt("%.2f", bare_peak_kib_ > 0 ? load_mib * 1024 / static_cast<double>(bare_peak_kib_) : 0),
                  "≤ 64 MiB", verdict(load_peak_kib_ > 0, load_mib <= 64)});
  // Without an idle figure from the slow-page scenario both of its rows are left out, rather than
  // shown as having no figure.
  if (slow_idle_kib_ > 0) {
    const double peak = static_cast<double>(slow_peak_kib_) / 1024, idle = static_cast<double>(slow_idle_kib_) / 1024;
    const double after = static_cast<double>(slow_after_kib_) / 1024;
    rows.push_back({"memory, resident peak with a slow page (2,000 × 256 KiB, page at 470 KB/s)",
                    Fmt("%.1f MiB", peak), Fmt("%.1f MiB idle", idle), Fmt("%.2f", idle > 0 ? peak / idle : 0),
                    "< 128 MiB", verdict(slow_peak_kib_ > 0, peak < 128, slow_failed_ ? 1 : 0, 1)});
    rows.push_back({"memory, resident 5 s after the slow page left", Fmt("%.1f MiB", after),
                    Fmt("%.1f MiB idle", idle), Fmt("%.2f", idle > 0 ? after / idle : 0), "≤ idle + 16 MiB",
                    verdict(slow_after_kib_ > 0, after <= idle + 16, slow_failed_ ? 1 : 0, 1)});
  }
  // start_ok_ decides whether there is a figure, since a start time of 0 would otherwise meet the
  // goal.
  rows.push_back({"start to listening (median of 10)", Fmt("%.1f ms", start_agent_ms_),
                  Fmt("%.1f ms bare listener", start_ref_ms_),
                  Fmt("%.2f", start_ref_ms_ > 0 ? start_agent_ms_ / start_ref_ms_ : 0), "≤ 100 ms",
                  verdict(start_ok_, start_agent_ms_ <= 100)});

  std::printf("\n| Figure | Agent | Reference | Ratio | Goal | Result |\n|---|---|---|---|---|---|\n");
  for (const auto& r : rows) {
    std::printf("| %s | %s | %s | %s | %s | %s |\n", r.figure.c_str(), r.agent.c_str(), r.reference.c_str(),
                r.ratio.c_str(), r.goal.c_str(), r.result.c_str());
  }
  for (const auto& c : crashes_) std::printf("\nTHE AGENT CRASHED in %s\n", c.c_str());
  if (!one_ingest_with_page_.empty()) {
    std::printf("\nIngest while the page acknowledges (the delivery runs): %s, %.2f of the bare consumer.\n",
                Rate(Median(one_ingest_with_page_)).c_str(), bare > 0 ? Median(one_ingest_with_page_) / bare : 0);
  }
  if (!memory_ratio_.empty()) {
    std::printf("Delivery with the agent's database in memory (%s), the disk's share: %.2f of the bare consumer "
                "(median of %zu runs), against %.2f with it on disk.\n",
                memory_root_.c_str(), Median(memory_ratio_), memory_ratio_.size(), delivery_ratio);
  }
  if (!fan_memory_ratio_.empty()) {
    std::printf("Fan-out with the agent's database in memory: %.2f of the bare consumer (median of %zu runs), "
                "against %.2f with it on disk.\n",
                Median(fan_memory_ratio_), fan_memory_ratio_.size(), fan_ratio);
  }
  // A second reading of the replay rate, against ingest from the one-session runs rather than the
  // replay's own.
  if (replay_ingest_ > 0 && !one_ingest_.empty()) {
    std::printf("Replay against the one-session ingest instead: %.2f.\n", replay_rate_ / Median(one_ingest_));
  }
  std::vector<double> batch, sync;
  for (auto& c : commit_) {
    batch.push_back(c.batch_ms);
    sync.push_back(c.fdatasync_ms);
  }
  // Measured only by the one-session and latency runs; a run without them has no
  // disk figures to print.
  if (!commit_.empty() && Median(batch) > 0) {
    // One commit per group means the rate cannot exceed group size over commit time: 200 messages
    // at 10 ms each commit give 200 / 0.010 = 20,000 a second.
    std::printf(
        "\nThe disk, measured in the agents' folders during the run (medians): one-row commit %.2f ms, "
        "commit of 200 rows of 1 KiB %.2f ms, fdatasync %.2f ms. With synchronous FULL every group of at most "
        "%d messages waits for one commit, so the disk alone caps ingest near %s.\n",
        commit, Median(batch), Median(sync), kPullBatch, Rate(kPullBatch / (Median(batch) / 1000)).c_str());
  }
  std::vector<double> store_cycle;
  for (auto& c : commit_) {
    // Samples without a store cycle hold no positive time; counting them would pull the median
    // towards zero.
    if (c.store_cycle_ms > 0) store_cycle.push_back(c.store_cycle_ms);
  }
  if (!store_cycle.empty()) {
    const double cycle = Median(store_cycle);
    std::printf(
        "The agent's store, same folders: %d messages stored in one commit with the delivery marks of the %d "
        "before them, %.2f ms. Storing and delivering alone cap delivery near %s (%.2f of the bare consumer), "
        "before any fetching, acknowledging or pushing.\n",
        kPullBatch, kPullBatch, cycle, Rate(kPullBatch / (cycle / 1000)).c_str(),
        bare > 0 ? kPullBatch / (cycle / 1000) / bare : 0);
  }
  std::vector<double> store_cpu;
  for (auto& c : commit_) {
    if (c.store_cpu_us > 0) store_cpu.push_back(c.store_cpu_us);
  }
  if (!store_cpu.empty()) {
    const double store_us = Median(store_cpu);
    // hardware_concurrency may return 0 when the count is unknown, which would make every ceiling
    // zero.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::printf(
        "The store's processor time in those cycles: %.1f us per message (insert, delivery mark, commit and "
        "the log's copy back, on all of its threads).\n",
        store_us);
    // A ceiling from processor time alone: an agent that did no more than the
    // bare consumer's work (with nats-server's share of it) and the store's, on
    // every processor all the time.
    auto ceiling = [&](const char* figure, const std::vector<double>& bare_us, const std::vector<double>& page_us,
                       double bare_rate, double measured) {
      // Prints nothing when a part of the sum or the divisor is missing.
      if (bare_us.empty() || page_us.empty() || bare_rate <= 0) return;
      const double need = Median(bare_us) + Median(page_us) + store_us;
      // Each processor offers a million microseconds a second. With 30 us bare, 40 us for the
      // pages and 30 us for the store, a message needs 100 us, so 8 processors allow 80,000 a
      // second, or 0.80 of a bare rate of 100,000.
      const double rate = cores * 1e6 / need;
      std::printf(
          "%s: the bare run took %.1f us of processor time per message (the bare consumer and nats-server), "
          "the pages %.1f us. The bare consumer's work plus the pages' and the store's is %.1f us, so %u "
          "processors allow at most %s, %.2f of the bare consumer (measured %.2f, goal 0.60).\n",
          figure, Median(bare_us), Median(page_us), need, cores, Rate(rate).c_str(), rate / bare_rate, measured);
    };
    ceiling("Delivery, one session", one_bare_cpu_us_, one_page_cpu_us_, bare, delivery_ratio);
    // A bare rate of 0 makes the helper return without printing.
    ceiling("Fan-out", fan_bare_cpu_us_, fan_pages_cpu_us_, fan_bare_.empty() ? 0 : Median(fan_bare_), fan_ratio);
  }
  if (!store_run_ingest_.empty() && !store_run_delivery_.empty()) {
    // The samples are fractions of the run, so 0.35 prints as 35%.
    std::printf(
        "The thread that stores, one session (medians): in ingest it ran %.0f%% of the run and waited %.0f%% "
        "for a processor, in delivery it ran %.0f%% and waited %.0f%%; the rest it slept (the disk's syncs, "
        "waiting for messages or marks). A wait for a processor is time when the machine's processors were "
        "all taken, by nats-server, the page or the agent's other threads.\n",
        100 * Median(store_run_ingest_), 100 * Median(store_wait_ingest_), 100 * Median(store_run_delivery_),
        100 * Median(store_wait_delivery_));
  }
  // Both values are divisors below.
  if (bare > 0 && Median(batch) > 0) {
    // What storing costs when it is done after fetching instead of beside it.
    const double fetch_ms = kPullBatch / bare * 1000;
    // At 50,000 a second the bare consumer needs 4 ms for 200 messages. A 6 ms commit after each
    // batch makes 10 ms, so about 20,000 a second, and 4 / 10 gives the same 0.40 share.
    std::printf(
        "The bare consumer spends %.2f ms on %d messages; with one commit of %d rows after each such batch, "
        "one after the other, a consumer would ingest about %s (%.2f of the bare consumer).\n",
        fetch_ms, kPullBatch, kPullBatch, Rate(kPullBatch / ((fetch_ms + Median(batch)) / 1000)).c_str(),
        fetch_ms / (fetch_ms + Median(batch)));
  }
}

}  // namespace kiv::bench
