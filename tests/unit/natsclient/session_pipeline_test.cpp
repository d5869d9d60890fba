// One session's pipeline without a server or consumer administration: a scripted
// source of pulls, a store function that records its commits, and the order of what
// happens — stored before acknowledged, acknowledged before handed on.
#include "natsclient/session_pipeline.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "nats/msg.h"
#include "nats/pull.h"

namespace kiv::natsclient::internal {
namespace {

using namespace std::chrono_literals;

nats::Msg Delivery(uint64_t seq, std::string data, uint64_t delivered = 1) {
  nats::Msg m;
  m.subject = "kiv.session.s1";
  m.reply = "$JS.ACK.KIV.kiv-session-s1." + std::to_string(delivered) + "." + std::to_string(seq) + "." +
            std::to_string(seq) + ".1797469310471817319.0";
  m.data = std::move(data);
  return m;
}

nats::Msg Marker(uint64_t seq) {
  nats::Msg m = Delivery(seq, "");
  m.headers.push_back({"X-KIV-Event", "invalid"});
  return m;
}

// What the pipeline did, in order, across its threads.
class Journal {
 public:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool WaitFor(const std::string& e, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return std::find(events_.begin(), events_.end(), e) != events_.end(); });
  }
  // The position of `e`, or -1.
  int IndexOf(const std::string& e) {
    std::lock_guard lock(mu_);
    auto it = std::find(events_.begin(), events_.end(), e);
    return it == events_.end() ? -1 : static_cast<int>(it - events_.begin());
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// Answers each Fetch with the next scripted result. With none left, a long poll is
// held until Release; a shorter pull expires at once, as if nothing came within its
// wait.
class ScriptedSource : public PullSource {
 public:
  explicit ScriptedSource(Journal& j) : journal_(j) {}
  void Script(PullBatch b) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(b));
  }
  void Fetch(int batch, std::chrono::milliseconds wait, bool, std::function<void(PullBatch)> done) override {
    std::unique_lock lock(mu_);
    ++fetches_;
    if (script_.empty()) {
      if (wait >= 5s) {
        held_ = std::move(done);
        return;
      }
      lock.unlock();
      PullBatch expired;
      expired.failure = nats::ErrTimeout();
      return done(std::move(expired));
    }
    PullBatch b = std::move(script_.front());
    script_.pop_front();
    lock.unlock();
    if (static_cast<int>(b.msgs.size()) > batch) ADD_FAILURE() << "scripted more than the pull asked for";
    done(std::move(b));
  }
  // Ends a held fetch as an interrupted pull does.
  void Release() {
    std::function<void(PullBatch)> done;
    {
      std::lock_guard lock(mu_);
      done = std::move(held_);
      held_ = nullptr;
    }
    if (done) {
      PullBatch b;
      b.failure = nats::ErrPullInterrupted();
      done(std::move(b));
    }
  }
  bool Holding() {
    std::lock_guard lock(mu_);
    return held_ != nullptr;
  }
  int Fetches() {
    std::lock_guard lock(mu_);
    return fetches_;
  }
  void Ack(const nats::Msg& m) const override { journal_.Add("ack " + Seq(m.reply)); }
  void Ack(const AckHandle& h) const override { journal_.Add("ack " + Seq(h.reply)); }
  void NakWithDelay(const AckHandle& h, std::chrono::milliseconds delay) const override {
    journal_.Add("nak " + Seq(h.reply) + " " + std::to_string(delay.count() / 1000) + "s");
  }

 private:
  // The stream sequence of a reply subject.
  static std::string Seq(const std::string& reply) {
    auto meta = nats::ParseMetadata(reply);
    return meta ? std::to_string(meta->stream_seq) : "?";
  }
  Journal& journal_;
  std::mutex mu_;
  std::deque<PullBatch> script_;
  std::function<void(PullBatch)> held_;
  int fetches_ = 0;
};

// A pipeline of session "s1" with its steps' thread, pools, source and journal.
class Rig {
 public:
  Rig()
      : work(io.get_executor()),
        steps([this] { io.run(); }),
        store_pool("t-store", 2),
        push_pool("t-push", 1) {}
  ~Rig() {
    // The pipeline may still wait for a long poll: end it first.
    alive = false;
    source->Release();
    journal.WaitFor("ended", 2s);
    work.reset();
    io.stop();
    steps.join();
  }

  // Starts a pipeline of session "s1" with the window given, storing through `insert`.
  void Start(int window_ms, SessionPipeline::InsertFn insert = nullptr) {
    config::Config c;
    c.pullBatchSize = 10;
    c.pullMaxWaitSeconds = 10;
    c.dbFlushMax = 10;
    c.dbFlushIntervalMs = window_ms;
    cfg = std::make_shared<config::SharedConfig>(c);
    SessionPipeline::Parts p;
    p.session_id = "s1";
    p.source = source;
    p.insert = insert ? std::move(insert) : [this](std::span<std::vector<store::IncomingMessage>* const> groups) {
      std::vector<base::Result<store::InsertResult>> out;
      for (auto* g : groups) {
        std::string e = "insert";
        store::InsertResult r;
        for (auto& in : *g) {
          e += " " + std::to_string(in.stream_seq);
          store::Message m;
          m.id = in.stream_seq;
          m.stream_seq = in.stream_seq;
          m.data = in.data;
          m.is_json = in.is_json;
          r.messages.push_back(std::move(m));
        }
        journal.Add(e);
        out.push_back(std::move(r));
      }
      return out;
    };
    p.mark_invalid = [this](int64_t seq) -> base::Result<void> {
      journal.Add("last_seq " + std::to_string(seq));
      return {};
    };
    p.push = [this](const std::vector<store::Message>& rows) {
      std::string e = "push";
      for (const auto& r : rows) e += " " + std::to_string(r.id) + (r.is_json ? "j" : "t");
      journal.Add(e);
    };
    // As the manager does: it stops the session, which interrupts the pull.
    p.on_invalid = [this] {
      journal.Add("invalid");
      source->Release();
    };
    p.alive = [this] { return alive.load() && !stop.stop_requested(); };
    p.stop = stop;
    p.steps = io.get_executor();
    p.store_pool = &store_pool;
    p.push_pool = &push_pool;
    p.cfg = cfg;
    p.logger = logging::NewTestLogger([this](std::string_view line) { journal.Add("log " + std::string(line)); });
    pipeline = SessionPipeline::Make(std::move(p));
    boost::asio::post(io, [this] { pipeline->Start([this] { journal.Add("ended"); }); });
  }

  // Stops the session and waits for the pipeline to end.
  void Stop() {
    alive = false;
    source->Release();
    ASSERT_TRUE(journal.WaitFor("ended")) << Dump();
  }

  std::string Dump() {
    std::string out;
    for (const auto& e : journal.Events()) out += e + "\n";
    return out;
  }

  static PullBatch Batch(std::vector<nats::Msg> msgs, std::optional<base::Error> failure = std::nullopt) {
    PullBatch b;
    b.msgs = std::move(msgs);
    b.failure = std::move(failure);
    return b;
  }

  Journal journal;
  std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>(journal);
  std::atomic<bool> alive{true};
  std::stop_source stop;
  std::shared_ptr<config::SharedConfig> cfg;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::thread steps;
  WorkerPool store_pool;
  WorkerPool push_pool;
  std::shared_ptr<SessionPipeline> pipeline;
};

// Only the insert, ack and push events (log lines carry numbers of their own).
std::vector<std::string> Moves(Rig& r) {
  std::vector<std::string> out;
  for (const auto& e : r.journal.Events()) {
    if (e.starts_with("insert") || e.starts_with("ack") || e.starts_with("nak") || e.starts_with("push")) {
      out.push_back(e);
    }
  }
  return out;
}

// A batch is stored in one commit, then acknowledged, then handed on; nothing is
// acknowledged before the commit that holds it.
TEST(SessionPipelineTest, AGroupIsStoredThenAcknowledgedThenHandedOn) {
  Rig r;
  r.source->Script(Rig::Batch({Delivery(1, "{\"a\":1}")}));
  r.source->Script(Rig::Batch({Delivery(2, "plain"), Delivery(3, "[3]")}, nats::ErrTimeout()));
  r.Start(50);
  ASSERT_TRUE(r.journal.WaitFor("push 1j 2t 3j")) << r.Dump();
  EXPECT_EQ(Moves(r), (std::vector<std::string>{"insert 1 2 3", "ack 1", "ack 2", "ack 3", "push 1j 2t 3j"}))
      << r.Dump();
  r.Stop();
}

// With a window of 0 each message is a transaction of its own, and a single new row
// goes to the pages on its own.
TEST(SessionPipelineTest, WithoutAWindowEachMessageIsStoredAlone) {
  Rig r;
  r.source->Script(Rig::Batch({Delivery(1, "1")}));
  r.source->Script(Rig::Batch({Delivery(2, "2"), Delivery(3, "3")}, nats::ErrNoMessages()));
  r.Start(0);
  ASSERT_TRUE(r.journal.WaitFor("push 3j")) << r.Dump();
  std::vector<std::string> inserts;
  for (const auto& e : Moves(r)) {
    if (e.starts_with("insert")) inserts.push_back(e);
  }
  EXPECT_EQ(inserts, (std::vector<std::string>{"insert 1", "insert 2", "insert 3"})) << r.Dump();
  EXPECT_LT(r.journal.IndexOf("insert 1"), r.journal.IndexOf("ack 1"));
  EXPECT_LT(r.journal.IndexOf("ack 1"), r.journal.IndexOf("push 1j"));
  r.Stop();
}

// A failed commit acknowledges nothing and hands nothing on: each message is
// negatively acknowledged with the delay its delivery count gives, and comes again.
TEST(SessionPipelineTest, AFailedCommitNegativelyAcknowledgesTheGroupWithBackoff) {
  Rig r;
  r.source->Script(Rig::Batch({Delivery(1, "1", 1)}));
  r.source->Script(Rig::Batch({Delivery(2, "2", 3)}, nats::ErrTimeout()));
  r.Start(50, [&r](std::span<std::vector<store::IncomingMessage>* const> groups) {
    r.journal.Add("insert");
    std::vector<base::Result<store::InsertResult>> out;
    for (size_t i = 0; i < groups.size(); ++i) out.push_back(base::Fail("磁盘已满"));
    return out;
  });
  ASSERT_TRUE(r.journal.WaitFor("nak 2 4s")) << r.Dump();
  // The next long poll has started: the group is done with.
  for (int i = 0; i < 500 && !r.source->Holding(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Moves(r), (std::vector<std::string>{"insert", "nak 1 1s", "nak 2 4s"})) << r.Dump();
  r.Stop();
}

// [m1, m2, marker, m3]: what came before the marker is stored, acknowledged and handed
// on; the marker's sequence is recorded and the marker acknowledged; m3 is neither
// stored nor acknowledged; the session is told once, after the rows went out.
TEST(SessionPipelineTest, TheInvalidMarkerEndsTheSessionAfterWhatCameBefore) {
  Rig r;
  r.source->Script(Rig::Batch({Delivery(1, "1")}));
  r.source->Script(Rig::Batch({Delivery(2, "2"), Marker(3), Delivery(4, "4")}, nats::ErrTimeout()));
  r.Start(50);
  ASSERT_TRUE(r.journal.WaitFor("ended")) << r.Dump();
  EXPECT_TRUE(r.stop.stop_requested());
  // The marker is acknowledged with its commit, the rows before it once handed over.
  EXPECT_EQ(Moves(r), (std::vector<std::string>{"insert 1 2", "ack 3", "ack 1", "ack 2", "push 1j 2j"})) << r.Dump();
  // The marker's sequence is recorded before it is acknowledged, and the session is
  // told once, after its rows went out.
  const int last_seq = r.journal.IndexOf("last_seq 3");
  ASSERT_GE(last_seq, 0) << r.Dump();
  EXPECT_LT(last_seq, r.journal.IndexOf("ack 3"));
  EXPECT_LT(r.journal.IndexOf("push 1j 2j"), r.journal.IndexOf("invalid"));
  int invalid = 0;
  for (const auto& e : r.journal.Events()) invalid += e == "invalid";
  EXPECT_EQ(invalid, 1);
}

// Which failures end the binding (the manager binds anew) and which are retried on
// the same binding after a pause.
TEST(SessionPipelineTest, AGoneConsumerEndsTheBindingAndOtherFailuresAreRetried) {
  struct Case {
    const char* name;
    base::Error failure;
    bool ends;
  };
  const Case cases[] = {
      {"consumer deleted", nats::ErrConsumerDeleted(), true},
      {"no responders", nats::ErrNoResponders(), true},
      {"connection closed", nats::ErrConnectionClosed(), true},
      {"too many requests", base::Error("Exceeded MaxWaiting", "pull_status_409"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.source->Script(Rig::Batch({}, c.failure));
    r.Start(50);
    if (c.ends) {
      EXPECT_TRUE(r.journal.WaitFor("ended", 2s)) << r.Dump();
      EXPECT_EQ(r.source->Fetches(), 1);
    } else {
      // The pause, then the next long poll on the same binding.
      for (int i = 0; i < 500 && r.source->Fetches() < 2; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(r.source->Fetches(), 2) << r.Dump();
      EXPECT_EQ(r.journal.IndexOf("ended"), -1) << r.Dump();
      r.Stop();
    }
  }
}

}  // namespace
}  // namespace kiv::natsclient::internal
