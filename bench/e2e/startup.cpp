// Scenario: from start to listening, the agent against a bare listener.
#include "driver.h"

namespace kiv::bench {

// Takes medians over ten rounds, each timing the agent and then the bare listener, so a passing
// change in machine load tends to touch both. A negative result from Start is left out of the
// agent's median, and one such round is enough to make start_ok_ false.
void Driver::StartUp() {
  const int rounds = 10;
  Agent agent(bins_.agent, work_ + "/startup", nats_->Url());
  std::vector<double> agent_ms, ref_ms;
  for (int i = 0; i < rounds; ++i) {
    int64_t a = agent.Start();
    agent.Stop();
    if (a >= 0) agent_ms.push_back(Ms(a));
    uint16_t port = FreePort();
    // Taken before the process is created, so that launching it counts in the reference time.
    const int64_t t0 = NowNs();
    Process ref(bins_.listen, {"--port", std::to_string(port)}, {}, work_ + "/listen.err", work_ + "/listen.out");
    while (!Accepts(port) && NowNs() - t0 < 5'000'000'000) std::this_thread::sleep_for(200us);
    ref_ms.push_back(Ms(NowNs() - t0));
    ref.Stop(2s);
  }
  start_agent_ms_ = Median(agent_ms);
  start_ref_ms_ = Median(ref_ms);
  start_ok_ = static_cast<int>(agent_ms.size()) == rounds;
  if (auto idle = NewAgent("idle")) idle->Stop();
  std::printf("  start-up: agent %s ms (median of %zu), bare listener %s ms\n", Fmt("%.1f", start_agent_ms_).c_str(),
              agent_ms.size(), Fmt("%.1f", start_ref_ms_).c_str());
}

}  // namespace kiv::bench
