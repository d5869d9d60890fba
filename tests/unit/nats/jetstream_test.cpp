/*
 * Drives JetStream and PublishWindow over a FakeTransport, so requests, answers and failures run
 * without a server. With a responder set, a request is answered through it and then kept in
 * t.answered, where the tests read back its subject, body, headers and timeout. Without one, it
 * stays waiting until the test calls Answer or Fail, which lets a test look at the state in
 * between. Acknowledgements expect no answer and land in t.published instead. JSON bodies are
 * compared as parsed values, so member order and spacing do not matter.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/json.hpp>

#include "nats/jetstream.h"
#include "unit/nats/fake_transport.h"
#include "unit/nats/fixtures.h"

namespace kiv::nats {
namespace {

namespace bj = boost::json;
namespace fx = fixtures;
using testing::FakeTransport;
using testing::Reply;

using fixtures::J;

// Shared by the request test and the name test, which change single fields in their own copy. The
// start time belongs to kByStartTime, so the update below clears it when it switches to a start
// sequence.
ConsumerConfig SessionConsumer() {
  ConsumerConfig c;
  c.durable_name = "d1";
  c.deliver_policy = DeliverPolicy::kByStartTime;
  // The braces make the product 64 bits wide; as plain int, 1797469200 * 1'000'000'000 would
  // overflow. The extra 123456789 ns must come out as .123456789Z in the create request.
  c.opt_start_time_ns = int64_t{1797469200} * 1'000'000'000 + 123456789;
  c.ack_wait_ns = int64_t{20} * 1'000'000'000;
  c.max_deliver = -1;
  c.filter_subject = "orders.s1";
  c.max_ack_pending = 1000;
  c.inactive_threshold_ns = int64_t{86400} * 1'000'000'000;
  return c;
}

// Each operation: the subject and body it sends, and what it makes of the server's
// real answer.
TEST(JetStream, RequestsAndTheirAnswers) {
  FakeTransport t;
  JetStream js(t, {.api_prefix = "$JS.API.", .timeout = std::chrono::milliseconds(1500)});
  std::string answer;
  // The lambda holds answer by reference, so one responder serves the whole test: what was last
  // assigned to answer is what the next call receives. The assignment therefore has to come before
  // the call.
  t.responder = [&](FakeTransport::PendingRequest& r) { r.done(Reply(answer)); };

  answer = fx::kAccountInfo;
  auto account = js.GetAccountInfo();
  ASSERT_TRUE(account.has_value()) << account.error().Text();
  // This is an ASSERT because the lines after it call back(), which must not run on an empty
  // container.
  ASSERT_EQ(t.answered.size(), 1u);
  EXPECT_EQ(t.answered.back().subject, "$JS.API.INFO");
  EXPECT_EQ(t.answered.back().data, "");
  EXPECT_EQ(t.answered.back().timeout, std::chrono::milliseconds(1500));

  answer = fx::kStreamInfo;
  auto si = js.GetStreamInfo("ORDERS");
  ASSERT_TRUE(si.has_value()) << si.error().Text();
  EXPECT_EQ(si->state.last_seq, 3u);
  EXPECT_EQ(t.answered.back().subject, "$JS.API.STREAM.INFO.ORDERS");

  answer = fx::kStreamCreated;
  StreamConfig sc;
  sc.name = "ORDERS";
  sc.subjects = {"orders.>"};
  auto added = js.AddStream(sc);
  ASSERT_TRUE(added.has_value()) << added.error().Text();
  EXPECT_EQ(t.answered.back().subject, "$JS.API.STREAM.CREATE.ORDERS");
  // sc.storage was not set here, yet "file" is sent: the default goes out explicitly, while other
  // unset members stay out. An extra member would make the comparison fail.
  EXPECT_EQ(J(t.answered.back().data), J(R"({"name":"ORDERS","subjects":["orders.>"],"storage":"file"})"));

  answer = fx::kConsumerInfo;
  auto ci = js.GetConsumerInfo("ORDERS", "d1");
  ASSERT_TRUE(ci.has_value()) << ci.error().Text();
  EXPECT_EQ(ci->num_pending, 1u);
  EXPECT_EQ(t.answered.back().subject, "$JS.API.CONSUMER.INFO.ORDERS.d1");
  EXPECT_EQ(t.answered.back().data, "");

  answer = fx::kConsumerCreated;
  auto created = js.AddConsumer("ORDERS", SessionConsumer());
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  EXPECT_EQ(created->config.filter_subject, "orders.s1");
  EXPECT_EQ(t.answered.back().subject, "$JS.API.CONSUMER.CREATE.ORDERS.d1");
  // What was sent to the real server to get that answer.
  EXPECT_EQ(J(t.answered.back().data), J(R"({"stream_name":"ORDERS","config":{"durable_name":"d1",
      "deliver_policy":"by_start_time","opt_start_time":"2026-12-17T01:00:00.123456789Z","ack_policy":"explicit",
      "ack_wait":20000000000,"max_deliver":-1,"filter_subject":"orders.s1","max_ack_pending":1000,
      "inactive_threshold":86400000000000},"action":"create"})"));

  answer = fx::kConsumerCreatedBySeq;
  ConsumerConfig update = SessionConsumer();
  update.durable_name = "d2";
  update.deliver_policy = DeliverPolicy::kByStartSequence;
  // The helper set a start time, which does not go with kByStartSequence, so it is put back to 0
  // and the sequence takes its place.
  update.opt_start_time_ns = 0;
  update.opt_start_seq = 1;
  auto updated = js.UpdateConsumer("ORDERS", update);
  ASSERT_TRUE(updated.has_value()) << updated.error().Text();
  // Create and update share the CONSUMER.CREATE subject, which ends in the durable name. Only the
  // action member in the body tells the server which of the two is meant.
  EXPECT_EQ(t.answered.back().subject, "$JS.API.CONSUMER.CREATE.ORDERS.d2");
  EXPECT_EQ(J(t.answered.back().data).at("action"), "update");

  answer = R"({"type":"io.nats.jetstream.api.v1.consumer_delete_response","success":true})";
  EXPECT_TRUE(js.DeleteConsumer("ORDERS", "d3").has_value());
  EXPECT_EQ(t.answered.back().subject, "$JS.API.CONSUMER.DELETE.ORDERS.d3");

  answer = fx::kStoredMsg;
  auto stored = js.GetMsg("ORDERS", 3);
  ASSERT_TRUE(stored.has_value()) << stored.error().Text();
  EXPECT_EQ(stored->data, "hdr");
  EXPECT_EQ(t.answered.back().subject, "$JS.API.STREAM.MSG.GET.ORDERS");
  // The sequence travels in the body; the subject ends with the stream name.
  EXPECT_EQ(J(t.answered.back().data), J(R"({"seq":3})"));

  answer = fx::kPubAckDuplicate;
  auto ack = js.Publish("orders.s1", {{"Nats-Msg-Id", "m1"}}, "dup");
  ASSERT_TRUE(ack.has_value()) << ack.error().Text();
  // A duplicate counts as success, not as an error. The flag is how the caller learns that the
  // message was already stored, here as sequence 2.
  EXPECT_TRUE(ack->duplicate);
  EXPECT_EQ(ack->seq, 2u);
  EXPECT_EQ(t.answered.back().subject, "orders.s1");
  EXPECT_EQ(t.answered.back().data, "dup");
  ASSERT_EQ(t.answered.back().headers.size(), 1u);
  EXPECT_EQ(t.answered.back().headers[0].name, "Nats-Msg-Id");
  EXPECT_EQ(t.answered.back().headers[0].value, "m1");
}

TEST(JetStream, ServerErrorsReachTheCallerAsApiErrors) {
  FakeTransport t;
  JetStream js(t);
  std::string answer;
  t.responder = [&](FakeTransport::PendingRequest& r) { r.done(Reply(answer)); };

  answer = fx::kConsumerNotFound;
  auto ci = js.GetConsumerInfo("ORDERS", "nope");
  ASSERT_FALSE(ci.has_value());
  EXPECT_TRUE(IsConsumerNotFound(ci.error()));

  answer = fx::kStreamNotFound;
  auto si = js.GetStreamInfo("NOPE");
  ASSERT_FALSE(si.has_value());
  EXPECT_TRUE(IsStreamNotFound(si.error()));

  answer = fx::kPubAckRefused;
  auto ack = js.Publish("orders.s2", {{"Nats-Expected-Stream", "OTHER"}}, "x");
  ASSERT_FALSE(ack.has_value());
  // A refused publish arrives as an ordinary reply with an error in its body, so Publish has to
  // decode the ack to notice it. 10060 is the server's number for an expected stream that does not
  // match.
  EXPECT_EQ(AsApiError(ack.error())->err_code, 10060);
}

TEST(JetStream, TransportFailuresKeepTheirIdentity) {
  FakeTransport t;
  JetStream js(t);
  // The responder reads this pointer on each request, so it must be set before the first call; the
  // loop does that at its top.
  const base::Error* fail_with = nullptr;
  t.responder = [&](FakeTransport::PendingRequest& r) { r.done(base::Fail(*fail_with)); };
  for (const base::Error* e : {&ErrNoResponders(), &ErrTimeout(), &ErrConnectionClosed()}) {
    fail_with = e;
    auto a = js.GetAccountInfo();
    ASSERT_FALSE(a.has_value());
    // Is compares identity, not text: a caller can still tell a timeout from a closed connection
    // after the error has passed through JetStream.
    EXPECT_TRUE(a.error().Is(*e)) << a.error().Text();
    auto p = js.Publish("nostream.x", {}, "x");
    ASSERT_FALSE(p.has_value());
    EXPECT_TRUE(p.error().Is(*e)) << p.error().Text();
  }
  // A status reply without a body is no answer either.
  t.responder = [&](FakeTransport::PendingRequest& r) {
    // The transport delivers this as a success, with the failure only in the status field.
    // JetStream must turn it into an error that names the status, or the caller would see just a
    // failed decode of an empty body.
    Msg m = Reply("");
    m.status = 408;
    m.description = "Request Timeout";
    r.done(m);
  };
  auto s = js.GetStreamInfo("ORDERS");
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().Text().find("408"), std::string::npos);
}

// Names end up as subject tokens: one that would change the subject is refused before
// anything is sent.
TEST(JetStream, NamesThatWouldChangeTheSubjectAreRefused) {
  FakeTransport t;
  JetStream js(t);
  // A valid consumer answer is ready, so a bad name that got through would make the consumer calls
  // succeed.
  t.responder = [&](FakeTransport::PendingRequest& r) { r.done(Reply(std::string(fx::kConsumerInfo))); };
  // An empty name leaves an empty token, a dot adds one, * and > are wildcards, a space splits the
  // protocol line, and CR LF ends it and starts another.
  for (std::string bad : {"", "a.b", "*", ">", "a b", "x\r\nPUB y 1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(js.GetStreamInfo(bad).has_value());
    EXPECT_FALSE(js.GetConsumerInfo("ORDERS", bad).has_value());
    EXPECT_FALSE(js.GetConsumerInfo(bad, "d1").has_value());
    EXPECT_FALSE(js.DeleteConsumer("ORDERS", bad).has_value());
    EXPECT_FALSE(js.GetMsg(bad, 1).has_value());
    ConsumerConfig c = SessionConsumer();
    c.durable_name = bad;
    EXPECT_FALSE(js.AddConsumer("ORDERS", c).has_value());
    EXPECT_FALSE(js.UpdateConsumer("ORDERS", c).has_value());
    StreamConfig sc;
    sc.name = bad;
    EXPECT_FALSE(js.AddStream(sc).has_value());
  }
  // This is what proves that the refusal came before sending. For the stream calls, has_value()
  // could also be false because a consumer answer does not decode as theirs.
  EXPECT_TRUE(t.answered.empty());
}

TEST(JetStream, OtherApiPrefix) {
  FakeTransport t;
  // The trailing dot is part of the prefix: "$JS.hub.API." and "INFO" are simply joined.
  JetStream js(t, {.api_prefix = "$JS.hub.API."});
  t.responder = [&](FakeTransport::PendingRequest& r) { r.done(Reply(std::string(fx::kAccountInfo))); };
  ASSERT_TRUE(js.GetAccountInfo().has_value());
  EXPECT_EQ(t.answered.back().subject, "$JS.hub.API.INFO");
}

// The synchronous forms wait for an answer that comes on another thread, as the
// connection gives it.
TEST(JetStream, SynchronousFormWaitsForTheConnectionsThread) {
  FakeTransport t;
  JetStream js(t);
  std::thread conn([&] {
    // The wait keeps Answer from running before Publish has put its request in the transport.
    ASSERT_TRUE(t.WaitRequests(1));
    t.Answer(Reply(std::string(fx::kPubAck)));
  });
  auto ack = js.Publish("orders.s1", {}, "hello");
  // The join comes before the ASSERT below: a failed ASSERT leaves the function, and destroying a
  // thread that is still joinable ends the process.
  conn.join();
  ASSERT_TRUE(ack.has_value()) << ack.error().Text();
  EXPECT_EQ(ack->seq, 1u);
}

TEST(JetStream, AsynchronousFormCallsBackOnce) {
  FakeTransport t;
  JetStream js(t);
  int calls = 0;
  // Starting from an error means that has_value() below can be true only if the callback has
  // assigned a result.
  base::Result<ConsumerInfo> got = base::Fail("none");
  js.GetConsumerInfo("ORDERS", "d1", [&](base::Result<ConsumerInfo> r) {
    ++calls;
    got = std::move(r);
  });
  // No responder is set, so the call has returned with its request still waiting and the callback
  // not yet run.
  EXPECT_EQ(calls, 0);
  ASSERT_EQ(t.Waiting(), 1u);
  t.Answer(Reply(std::string(fx::kConsumerInfo)));
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->name, "d1");
  // A refused name calls back at once.
  js.GetConsumerInfo("ORDERS", "a.b", [&](base::Result<ConsumerInfo> r) {
    ++calls;
    EXPECT_FALSE(r.has_value());
  });
  // The count goes from 1 to 2 with no Answer in between, so the refusal was reported before
  // GetConsumerInfo returned.
  EXPECT_EQ(calls, 2);
}

TEST(JetStream, AcknowledgementsGoToTheReplySubject) {
  FakeTransport t;
  JetStream js(t);
  const std::string reply(fx::kDelivery1Reply);
  ASSERT_TRUE(js.Ack(reply).has_value());
  ASSERT_TRUE(js.Nak(reply).has_value());
  ASSERT_TRUE(js.NakWithDelay(reply, std::chrono::seconds(4)).has_value());
  ASSERT_TRUE(js.Term(reply).has_value());
  ASSERT_EQ(t.published.size(), 4u);
  for (const auto& p : t.published) {
    EXPECT_EQ(p.subject, reply);
    EXPECT_EQ(p.reply, "");
  }
  EXPECT_EQ(t.published[0].data, "+ACK");
  EXPECT_EQ(t.published[1].data, "-NAK");
  ASSERT_TRUE(t.published[2].data.starts_with("-NAK "));
  // "-NAK " is 5 characters long, so substr(5) is the JSON. Four seconds become 4000000000, as the
  // delay is in nanoseconds.
  EXPECT_EQ(J(std::string_view(t.published[2].data).substr(5)), J(R"({"delay":4000000000})"));
  EXPECT_EQ(t.published[3].data, "+TERM");

  // A reply subject that JetStream did not give is not published to.
  for (std::string_view bad : {"", "orders.s1", "$JS.ACK.", "$JS.ACK.>", "$JS.ACK.ORDERS.*.1", "$JS.ACK.a..b",
                               "$JS.ACK.a b", "$JS.API.CONSUMER.DELETE.ORDERS.d1"}) {
    EXPECT_FALSE(js.Ack(bad).has_value()) << bad;
    EXPECT_FALSE(js.NakWithDelay(bad, std::chrono::seconds(1)).has_value()) << bad;
    EXPECT_FALSE(js.Term(bad).has_value()) << bad;
  }
  // Still the 4 from above: none of the refused subjects was published to.
  EXPECT_EQ(t.published.size(), 4u);

  // From here the transport fails the publish itself, and Ack must hand that error on unchanged.
  t.publish_error = ErrConnectionClosed();
  auto r = js.Ack(reply);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrConnectionClosed()));
}

TEST(JetStream, PublishWindowHoldsAtMostItsWindow) {
  FakeTransport t;
  JetStream js(t);
  // At most two publishes may be unanswered at once, so with four messages the third call blocks
  // until one of the first two is settled.
  PublishWindow w(js, 2);
  std::atomic<int> sent{0};
  std::thread publisher([&] {
    for (int i = 0; i < 4; ++i) {
      w.Publish("orders.s1", {}, "m" + std::to_string(i));
      ++sent;
    }
  });
  ASSERT_TRUE(t.WaitRequests(2));
  // The pause gives the publisher time to count its second message, and to send a third if the
  // window failed to hold it back.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sent.load(), 2);  // the third waits for room
  EXPECT_EQ(t.Waiting(), 2u);
  t.Answer(Reply(std::string(fx::kPubAck)));
  // A failure frees its place just as an ack does, so the two results here let the third and
  // fourth messages out. Only then can the join below return.
  t.Fail(ErrTimeout());
  ASSERT_TRUE(t.WaitRequests(2));
  publisher.join();
  // The publisher is done but its last two messages are unanswered, so Wait runs out its 10 ms and
  // returns false.
  EXPECT_FALSE(w.Wait(std::chrono::milliseconds(10)));
  t.Answer(Reply(std::string(fx::kPubAckRefused)));
  t.Answer(Reply(std::string(fx::kPubAckFirst)));
  EXPECT_TRUE(w.Wait(std::chrono::milliseconds(10)));
  // Acked are kPubAck and kPubAckFirst; failed are the timeout and the refusal. Together they make
  // the four messages sent.
  EXPECT_EQ(w.Acked(), 2u);
  EXPECT_EQ(w.Failed(), 2u);
  // The refusal came later and does not replace the timeout as first error.
  EXPECT_EQ(w.FirstError(), ErrTimeout().Text());
}

}  // namespace
}  // namespace kiv::nats
