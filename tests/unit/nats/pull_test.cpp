/*
 * Drives a Puller through a fake transport, so requests, deliveries and statuses are plain calls
 * and no server takes part. The fixture opens the puller; a test then starts a fetch, reads the
 * published request from the fake, feeds in deliveries or a status, and checks the results that
 * the callback appended. Those results arrive inside the calls themselves, and only deadlines need
 * the io_context to run. A delivery counts for whichever fetch is open, while a status counts only
 * for the request whose reply subject it carries.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "nats/jsapi.h"
#include "nats/pull.h"
#include "unit/nats/fake_transport.h"
#include "unit/nats/fixtures.h"

namespace kiv::nats {
namespace {

namespace bj = boost::json;
namespace fx = fixtures;
using testing::FakeTransport;

using fixtures::J;

// A message of the stream as a pull delivers it (to the request's reply subject).
Msg Delivery(std::string_view reply, std::string data = "hello") {
  // The subject stays the stream's own, so a test names the receiving inbox separately through
  // DeliverTo. The reply is what ParseMetadata reads the stream sequence from.
  Msg m;
  m.subject = "orders.s1";
  m.reply = reply;
  m.data = std::move(data);
  return m;
}

// A status message as the server sends it to a request's reply subject.
Msg Status(const std::string& to, int status, std::string description, std::vector<Header> headers = {}) {
  // The subject ties the status to one request, and the reply stays empty, unlike a delivery's.
  Msg m;
  m.subject = to;
  m.status = status;
  m.description = std::move(description);
  m.headers = std::move(headers);
  return m;
}

// Tests that do not concern time never run `io_`, so a slow machine cannot make a deadline end
// their fetch.
class PullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion here keeps the test body from running with a null `puller_`.
    auto p = Puller::Open(t_, io_.get_executor(), "ORDERS", "d1");
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    puller_ = *p;
  }

  // Where the server sends deliveries: a request's reply subject, any one of them.
  std::string Inbox() const { return puller_->Inbox() + ".1"; }

  // Starts a fetch whose result lands in `results_`; returns the request's reply subject.
  std::string Fetch(FetchOptions opts) {
    // A fetch may publish nothing: it can be refused, interrupted or filled from waiting messages.
    // Comparing counts then gives an empty string instead of the reply subject of an older
    // request.
    const size_t before = t_.published.size();
    puller_->Fetch(opts, [this](FetchResult r) { results_.push_back(std::move(r)); });
    return t_.published.size() > before ? t_.published.back().reply : std::string();
  }

  // Torn down in reverse: the puller first, as its destructor may still report a fetch.
  boost::asio::io_context io_;
  // The puller also unsubscribes through the transport when it is destroyed, so this must stay
  // declared before `puller_`.
  FakeTransport t_;
  std::vector<FetchResult> results_;
  std::shared_ptr<Puller> puller_;
};

TEST_F(PullTest, RequestGoesToTheConsumerAndDeliveriesFillTheBatch) {
  ASSERT_EQ(t_.subs.size(), 1u);
  // One wildcard subscription, made on opening, covers the reply subjects of all later requests.
  EXPECT_EQ(t_.subs.begin()->second.first, puller_->Inbox() + ".*");

  std::string reply = Fetch({.batch = 2, .wait = std::chrono::milliseconds(500)});
  ASSERT_EQ(t_.published.size(), 1u);
  EXPECT_EQ(t_.published[0].subject, "$JS.API.CONSUMER.MSG.NEXT.ORDERS.d1");
  EXPECT_TRUE(reply.starts_with(puller_->Inbox() + "."));
  // The expiry is in nanoseconds: 500 ms * 1,000,000 = 500000000.
  EXPECT_EQ(J(t_.published[0].data), J(R"({"batch":2,"expires":500000000})"));

  t_.DeliverTo(Inbox(), Delivery(fx::kDelivery1Reply, "hello"));
  // One of two messages has come, so the batch is still open; the second one completes it without
  // any status.
  EXPECT_TRUE(results_.empty());
  t_.DeliverTo(Inbox(), Delivery(fx::kDelivery2Reply, "dup"));
  ASSERT_EQ(results_.size(), 1u);
  const FetchResult& r = results_[0];
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.msgs.size(), 2u);
  EXPECT_EQ(r.msgs[0].reply, fx::kDelivery1Reply);
  EXPECT_EQ(r.msgs[1].data, "dup");
  EXPECT_EQ(ParseMetadata(r.msgs[1].reply)->stream_seq, 2u);

  // Each request has its own reply subject.
  std::string next = Fetch({.batch = 1, .wait = std::chrono::milliseconds(500)});
  EXPECT_NE(next, reply);
}

// One puller serves all rows, so each row also shows that the error before it left the puller
// usable.
TEST_F(PullTest, TheRequestsStatusEndsTheFetch) {
  struct Case {
    int status;
    std::string description;
    const base::Error* is;  // the sentinel, or null
    std::string text;
  };
  const std::vector<Header> pending = {{"Nats-Pending-Messages", "5"}, {"Nats-Pending-Bytes", "50"}};
  // For 408 the text is the sentinel's, not the server's. A 409 is told apart by its description:
  // "Consumer Deleted" matches a sentinel, another text is passed on as it is, and an empty one
  // becomes "Conflict". Status 0 stands for an ordinary message on the request's own reply
  // subject, which ends the fetch as an error too.
  const Case cases[] = {
      {404, "No Messages", &ErrNoMessages(), "No Messages"},
      {408, "Request Timeout", &ErrTimeout(), ErrTimeout().Text()},
      {409, "Consumer Deleted", &ErrConsumerDeleted(), "Consumer Deleted"},
      {409, "Message Size Exceeds MaxBytes", nullptr, "Message Size Exceeds MaxBytes"},
      {409, "", nullptr, "Conflict"},
      {503, "", &ErrNoResponders(), ErrNoResponders().Text()},
      {0, "", nullptr, "拉取收件箱收到意外的消息"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.description);
    // Clearing first makes index 0 the result of this row.
    results_.clear();
    std::string reply = Fetch({.batch = 5, .wait = std::chrono::milliseconds(500)});
    // One message of a batch of five leaves the fetch open, so only the status can end it.
    t_.DeliverTo(Inbox(), Delivery(fx::kDelivery1Reply));
    EXPECT_TRUE(results_.empty());
    t_.Deliver(Status(reply, c.status, c.description, pending));
    ASSERT_EQ(results_.size(), 1u);
    const FetchResult& r = results_[0];
    EXPECT_EQ(r.msgs.size(), 1u);  // what came before the status is kept
    EXPECT_EQ(r.status, c.status);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->Text(), c.text);
    if (c.is != nullptr) {
      EXPECT_TRUE(r.error->Is(*c.is));
    }
    // The three 409 rows share this code, including the one that also matches a sentinel, so the
    // code alone does not say that the consumer is gone.
    if (c.status == 409) {
      EXPECT_EQ(r.error->Code(), "pull_status_409");
    }
  }
}

TEST_F(PullTest, IdleHeartbeatIsNeitherAMessageNorAnEnd) {
  std::string reply = Fetch({.batch = 5, .wait = std::chrono::milliseconds(1500)});
  const std::vector<Header> hb = {{"Nats-Last-Consumer", "3"}, {"Nats-Last-Stream", "3"}};
  // Status 100 comes on the request's own reply subject, where the other statuses end the fetch.
  // Counted as messages, the two heartbeats would show up in `msgs` below.
  t_.Deliver(Status(reply, 100, "Idle Heartbeat", hb));
  t_.Deliver(Status(reply, 100, "Idle Heartbeat", hb));
  EXPECT_TRUE(results_.empty());
  t_.Deliver(Status(reply, 408, "Request Timeout"));
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_TRUE(results_[0].msgs.empty());
  EXPECT_TRUE(results_[0].error->Is(ErrTimeout()));
}

// Deliveries for a request that already ended are real deliveries: the next fetch
// takes them, first. The status of an earlier request does not end a later fetch.
TEST_F(PullTest, LateDeliveriesAreTakenAndEarlierStatusesIgnored) {
  std::string first = Fetch({.batch = 3, .wait = std::chrono::milliseconds(500)});
  t_.Deliver(Status(first, 408, "Request Timeout"));
  ASSERT_EQ(results_.size(), 1u);

  // No fetch is open at this point, so the puller has to keep both messages itself.
  t_.DeliverTo(Inbox(), Delivery(fx::kDelivery1Reply, "late 1"));
  t_.DeliverTo(Inbox(), Delivery(fx::kDelivery2Reply, "late 2"));
  // Two waiting messages do not fill a batch of three, so a request still goes out and no result
  // comes yet.
  std::string second = Fetch({.batch = 3, .wait = std::chrono::milliseconds(500)});
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(results_.size(), 1u);
  t_.Deliver(Status(first, 408, "Request Timeout"));
  t_.Deliver(Status(first, 409, "Consumer Deleted"));
  EXPECT_EQ(results_.size(), 1u);
  // Two kept messages and this one make three, which completes the batch.
  t_.DeliverTo(Inbox(), Delivery(fx::kRedeliveryReply, "new"));
  ASSERT_EQ(results_.size(), 2u);
  const FetchResult& r = results_[1];
  EXPECT_FALSE(r.error.has_value());
  ASSERT_EQ(r.msgs.size(), 3u);
  EXPECT_EQ(r.msgs[0].data, "late 1");
  EXPECT_EQ(r.msgs[1].data, "late 2");
  EXPECT_EQ(r.msgs[2].data, "new");

  // Enough waiting already: the batch is filled without asking the server again.
  t_.DeliverTo(Inbox(), Delivery(fx::kDelivery1Reply, "a"));
  t_.DeliverTo(Inbox(), Delivery(fx::kDelivery2Reply, "b"));
  const size_t requests = t_.published.size();
  // The empty string means that no request was published; the result is already there when Fetch
  // returns.
  EXPECT_EQ(Fetch({.batch = 2, .wait = std::chrono::milliseconds(500)}), "");
  EXPECT_EQ(t_.published.size(), requests);
  ASSERT_EQ(results_.size(), 3u);
  EXPECT_EQ(results_[2].msgs.size(), 2u);
}

TEST_F(PullTest, NoWaitSendsNoExpiry) {
  // The wait is given on purpose: with `no_wait` it must not appear in the request as "expires".
  std::string reply = Fetch({.batch = 5, .wait = std::chrono::milliseconds(500), .no_wait = true});
  EXPECT_EQ(J(t_.published.back().data), J(R"({"batch":5,"no_wait":true})"));
  t_.Deliver(Status(reply, 404, "No Messages"));
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_TRUE(results_[0].error->Is(ErrNoMessages()));
  EXPECT_EQ(results_[0].status, 404);

  // The 404 ended the first fetch, so this one may start. "max_bytes" appears only here, as the
  // first request did not set it.
  Fetch({.batch = 5, .wait = std::chrono::milliseconds(500), .max_bytes = 50});
  EXPECT_EQ(J(t_.published.back().data), J(R"({"batch":5,"expires":500000000,"max_bytes":50})"));
}

TEST_F(PullTest, WithoutAnAnswerTheFetchEndsAtItsDeadline) {
  std::string reply = Fetch({.batch = 5, .wait = std::chrono::milliseconds(200)});
  t_.DeliverTo(Inbox(), Delivery(fx::kDelivery1Reply));
  // 20 ms is well short of the 200 ms wait, so the fetch must still be open.
  io_.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(results_.empty());
  // Returns once the deadline's timer has run: nothing else is left to do.
  io_.run_for(std::chrono::seconds(5));
  ASSERT_EQ(results_.size(), 1u);
  // Status 0 tells the puller's own deadline from a 408 sent by the server, as both give
  // ErrTimeout.
  EXPECT_EQ(results_[0].status, 0);
  EXPECT_TRUE(results_[0].error->Is(ErrTimeout()));
  EXPECT_EQ(results_[0].msgs.size(), 1u);
  // The server's answer after the deadline changes nothing.
  t_.Deliver(Status(reply, 408, "Request Timeout"));
  EXPECT_EQ(results_.size(), 1u);

  // A fetch that ended early does not leave its deadline to end the next one.
  reply = Fetch({.batch = 5, .wait = std::chrono::milliseconds(20)});
  t_.Deliver(Status(reply, 404, "No Messages"));
  Fetch({.batch = 5, .wait = std::chrono::seconds(30)});
  io_.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(results_.size(), 2u);
}

TEST_F(PullTest, InterruptEndsTheFetchAndEveryLaterOne) {
  Fetch({.batch = 5, .wait = std::chrono::milliseconds(500)});
  t_.DeliverTo(Inbox(), Delivery(fx::kDelivery1Reply));
  // Read before the interrupt, because unsubscribing removes the entry from the fake's map.
  const uint64_t sid = t_.subs.begin()->first;
  puller_->Interrupt();
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_TRUE(results_[0].error->Is(ErrPullInterrupted()));
  EXPECT_EQ(results_[0].msgs.size(), 1u);
  EXPECT_EQ(t_.unsubscribed, std::vector<uint64_t>{sid});

  const size_t requests = t_.published.size();
  // A later fetch reports the same error at once and sends no request, since nothing is subscribed
  // to receive its answer.
  Fetch({.batch = 5, .wait = std::chrono::milliseconds(500)});
  ASSERT_EQ(results_.size(), 2u);
  EXPECT_TRUE(results_[1].error->Is(ErrPullInterrupted()));
  EXPECT_EQ(t_.published.size(), requests);
}

TEST_F(PullTest, OneFetchAtATime) {
  std::string reply = Fetch({.batch = 1, .wait = std::chrono::milliseconds(500)});
  Fetch({.batch = 1, .wait = std::chrono::milliseconds(500)});
  // The refused second fetch reports first, so index 0 is its error and index 1 the result of the
  // first fetch, which goes on undisturbed.
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_TRUE(results_[0].error.has_value());
  EXPECT_EQ(t_.published.size(), 1u);
  t_.DeliverTo(Inbox(), Delivery(fx::kDelivery1Reply));
  ASSERT_EQ(results_.size(), 2u);
  EXPECT_FALSE(results_[1].error.has_value());
}

TEST_F(PullTest, AFailedRequestEndsTheFetchAndTheNextOneMayRun) {
  t_.publish_error = ErrConnectionClosed();
  Fetch({.batch = 1, .wait = std::chrono::milliseconds(500)});
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_TRUE(results_[0].error->Is(ErrConnectionClosed()));
  t_.publish_error.reset();
  // If the failed publish left its fetch open, this one would be refused as a second fetch at the
  // same time.
  Fetch({.batch = 1, .wait = std::chrono::milliseconds(500)});
  t_.DeliverTo(Inbox(), Delivery(fx::kDelivery1Reply));
  ASSERT_EQ(results_.size(), 2u);
  EXPECT_FALSE(results_[1].error.has_value());
}

TEST_F(PullTest, AWaitIsNeededUnlessNoWait) {
  // The wait is left at its default; the fetch is refused before anything is published.
  Fetch({.batch = 1});
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_TRUE(results_[0].error.has_value());
  EXPECT_TRUE(t_.published.empty());
}

TEST_F(PullTest, DestroyingThePullerEndsItsFetchAndUnsubscribes) {
  Fetch({.batch = 5, .wait = std::chrono::milliseconds(500)});
  // Drops the last reference, so the destructor runs here and must report the open fetch before it
  // returns, without `io_` running.
  puller_.reset();
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_TRUE(results_[0].error->Is(ErrPullInterrupted()));
  EXPECT_TRUE(t_.subs.empty());
  // Its timer finds nothing to end.
  io_.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(results_.size(), 1u);
}

TEST(Pull, OpenRefusesNamesThatWouldChangeTheSubject) {
  boost::asio::io_context io;
  FakeTransport t;
  // Both names become tokens of the request subject, which ends in "ORDERS.d1" for a good pair.
  // "a.b" would add a token, ">" and "*" are wildcards, an empty name leaves an empty token, and a
  // space would split the subject in the protocol line.
  for (auto [stream, durable] : {std::pair{"ORDERS", "a.b"}, {"ORDERS", ">"}, {"*", "d1"}, {"", "d1"},
                                 {"ORDERS", "d 1"}}) {
    EXPECT_FALSE(Puller::Open(t, io.get_executor(), stream, durable).has_value()) << stream << " " << durable;
  }
  // The names are checked before subscribing, so a refusal leaves nothing behind.
  EXPECT_TRUE(t.subs.empty());
  t.subscribe_error = ErrConnectionClosed();
  auto p = Puller::Open(t, io.get_executor(), "ORDERS", "d1");
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().Is(ErrConnectionClosed()));
}

}  // namespace
}  // namespace kiv::nats
