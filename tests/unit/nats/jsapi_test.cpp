/*
 * Checks the pure functions that turn JetStream structs into request bodies and server answers,
 * reply subjects, names and times back into values or errors. No transport is involved: text goes
 * in, and the result is compared field by field or as parsed JSON, where member order does not
 * matter. Several tests chain both directions, decoding a server's config, encoding it again and
 * comparing with the original, so a member lost on either way shows up. Bad input is expected to
 * come back as an error value, not as an exception or as a default.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "nats/jsapi.h"
#include "unit/nats/fixtures.h"

namespace kiv::nats {
namespace {

namespace bj = boost::json;
namespace fx = fixtures;

using fixtures::J;

// ---- API errors --------------------------------------------------------------------

TEST(JsApiError, ServerErrorsKeepTheirNumbersAndDescriptionThroughWrapping) {
  // One row per kind of answer. The decoders return different result types, so decode points to an
  // adapter with a common signature; the lambdas below capture nothing and therefore convert to
  // plain function pointers.
  struct Case {
    std::string_view name;
    std::string_view answer;
    base::Result<void> (*decode)(std::string_view);
    int code;
    int err_code;
    std::string_view description;
    bool consumer_not_found;
    bool stream_not_found;
  };
  // Drops the decoded value and keeps only success or the error. The error is passed on as it is,
  // so its numbers survive the adapter.
  auto stream = [](std::string_view s) -> base::Result<void> {
    auto r = DecodeStreamInfo(s);
    return r ? base::Result<void>{} : base::Fail(r.error());
  };
  auto consumer = [](std::string_view s) -> base::Result<void> {
    auto r = DecodeConsumerInfo(s);
    return r ? base::Result<void>{} : base::Fail(r.error());
  };
  auto stored = [](std::string_view s) -> base::Result<void> {
    auto r = DecodeStoredMsg(s);
    return r ? base::Result<void>{} : base::Fail(r.error());
  };
  auto puback = [](std::string_view s) -> base::Result<void> {
    auto r = DecodePubAck(s);
    return r ? base::Result<void>{} : base::Fail(r.error());
  };
  // The HTTP-like code is not enough to tell errors apart: 404 stands for a missing stream
  // (10059), a missing consumer (10014) and a missing message (10037). The third row asks for a
  // consumer but gets 10059, so it must count as stream not found and not as consumer not found.
  const Case cases[] = {
      {"stream info", fx::kStreamNotFound, stream, 404, 10059, "stream not found", false, true},
      {"consumer info", fx::kConsumerNotFound, consumer, 404, 10014, "consumer not found", true, false},
      {"consumer of a missing stream", fx::kConsumerStreamNotFound, consumer, 404, 10059, "stream not found", false,
       true},
      {"start time update", fx::kStartTimeNotUpdatable, consumer, 500, 10012, "start time can not be updated", false,
       false},
      {"durable name", fx::kDurableNameMismatch, consumer, 400, 10017,
       "consumer name in subject does not match durable name in request", false, false},
      {"stream name", fx::kStreamNameMismatch, stream, 400, 10056, "stream name in subject does not match request",
       false, false},
      {"stored message", fx::kNoMessageFound, stored, 404, 10037, "no message found", false, false},
      {"publish", fx::kPubAckRefused, puback, 400, 10060, "expected stream does not match", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.decode(c.answer);
    ASSERT_FALSE(r.has_value());
    // Before any wrapping, the text is exactly the server's description, with no prefix of its
    // own.
    EXPECT_EQ(r.error().Text(), c.description);
    // A caller's wrapping does not hide the numbers.
    base::Error wrapped = base::Wrap("创建消费者失败：", r.error());
    // The wrapped text now starts with the caller's words, so AsApiError cannot be working from
    // the text; the numbers have to travel beside it.
    auto e = AsApiError(wrapped);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(e->err_code, c.err_code);
    EXPECT_EQ(e->description, c.description);
    EXPECT_EQ(IsConsumerNotFound(wrapped), c.consumer_not_found);
    EXPECT_EQ(IsStreamNotFound(wrapped), c.stream_not_found);
    // Derived from the number instead of a column of its own: it is true only for the stored
    // message row, whose err_code is 10037.
    EXPECT_EQ(IsNoMessageFound(wrapped), c.err_code == kErrNoMessageFound);
  }
}

// Only an error that carries both numbers is an API error. A matching text is not enough, nor is a
// second argument that stops after 404 or whose last part, 1x, is not a number.
TEST(JsApiError, OtherErrorsAreNoApiErrors) {
  EXPECT_FALSE(AsApiError(base::Error("consumer not found")).has_value());
  EXPECT_FALSE(AsApiError(base::Error("x", "jetstream_api:404")).has_value());
  EXPECT_FALSE(AsApiError(base::Error("x", "jetstream_api:404:1x")).has_value());
  EXPECT_FALSE(IsConsumerNotFound(ErrTimeout()));
  // Without a description the numbers make the text.
  EXPECT_EQ(MakeApiError({503, 10039, ""}).Text(), "JetStream 错误 503/10039");
  // Both 10039 and 10076 count as JetStream not enabled, with or without a description.
  EXPECT_TRUE(IsJetStreamNotEnabled(MakeApiError({503, 10039, ""})));
  EXPECT_TRUE(IsJetStreamNotEnabled(MakeApiError({503, 10076, "jetstream not enabled"})));
}

// ---- decoding the server's answers -------------------------------------------------

TEST(JsApiDecode, AccountInfo) {
  auto a = DecodeAccountInfo(fx::kAccountInfo);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ(a->streams, 0);
  EXPECT_EQ(a->consumers, 0);
}

TEST(JsApiDecode, StreamInfoAndItsConfigRoundTrip) {
  auto si = DecodeStreamInfo(fx::kStreamInfo);
  ASSERT_TRUE(si.has_value()) << si.error().Text();
  EXPECT_EQ(si->config.name, "ORDERS");
  EXPECT_EQ(si->config.subjects, std::vector<std::string>{"orders.>"});
  // Storage is sent as text ("file", "memory") and held as an enum; a word outside the known ones
  // is an error, as the "tape" answer further down shows.
  EXPECT_EQ(si->config.storage, StorageType::kFile);
  EXPECT_EQ(si->state.messages, 3u);
  // Sequences start at 1, so three messages without gaps run from first_seq 1 to last_seq 3. In
  // the answer to a create, last_seq is 0 because nothing has been stored yet.
  EXPECT_EQ(si->state.first_seq, 1u);
  EXPECT_EQ(si->state.last_seq, 3u);
  EXPECT_EQ(si->state.consumer_count, 3);

  // The config sent back is the config the server gave, members not modelled included.
  bj::value sent = J(EncodeStreamConfig(si->config));
  // Compared with the raw config in the fixture, not with a second decode, which would miss a
  // member that the decoder dropped.
  EXPECT_EQ(sent, J(fx::kStreamInfo).at("config"));

  auto created = DecodeStreamInfo(fx::kStreamCreated);
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  EXPECT_EQ(created->state.last_seq, 0u);
}

TEST(JsApiDecode, AddStreamSendsNameSubjectsAndStorage) {
  StreamConfig c;
  c.name = "ORDERS";
  c.subjects = {"orders.>"};
  // The full comparison also proves what is left out: members that the caller did not set do not
  // appear. Storage is the exception and is sent even at its default.
  EXPECT_EQ(J(EncodeStreamConfig(c)), J(R"({"name":"ORDERS","subjects":["orders.>"],"storage":"file"})"));
  c.storage = StorageType::kMemory;
  EXPECT_EQ(J(EncodeStreamConfig(c)).at("storage"), "memory");
}

TEST(JsApiDecode, ConsumerInfo) {
  auto ci = DecodeConsumerInfo(fx::kConsumerInfo);
  ASSERT_TRUE(ci.has_value()) << ci.error().Text();
  EXPECT_EQ(ci->stream_name, "ORDERS");
  EXPECT_EQ(ci->name, "d1");
  const ConsumerConfig& c = ci->config;
  EXPECT_EQ(c.durable_name, "d1");
  EXPECT_EQ(c.deliver_policy, DeliverPolicy::kByStartTime);
  // The RFC 3339 text is read down to the last nanosecond. Rounding through a double would lose
  // the final digits of a number this large.
  EXPECT_EQ(c.opt_start_time_ns, int64_t{1797469200} * 1'000'000'000 + 123456789);
  EXPECT_EQ(c.ack_policy, AckPolicy::kExplicit);
  EXPECT_EQ(c.ack_wait_ns, int64_t{20} * 1'000'000'000);
  EXPECT_EQ(c.max_deliver, -1);
  EXPECT_EQ(c.filter_subject, "orders.s1");
  EXPECT_EQ(c.max_ack_pending, 1000);
  EXPECT_EQ(c.inactive_threshold_ns, int64_t{86400} * 1'000'000'000);
  EXPECT_EQ(ci->delivered.consumer_seq, 3u);
  EXPECT_EQ(ci->delivered.stream_seq, 3u);
  EXPECT_EQ(ci->ack_floor.stream_seq, 0u);
  // Three messages were delivered and the floor is still 0, so all three are waiting for their
  // acknowledgement.
  EXPECT_EQ(ci->num_ack_pending, 3);
  EXPECT_EQ(ci->num_redelivered, 0);
  EXPECT_EQ(ci->num_pending, 1u);

  auto by_seq = DecodeConsumerInfo(fx::kConsumerCreatedBySeq);
  ASSERT_TRUE(by_seq.has_value()) << by_seq.error().Text();
  EXPECT_EQ(by_seq->config.deliver_policy, DeliverPolicy::kByStartSequence);
  // With this policy the start is a stream sequence. The first message has sequence 1, so 0 is
  // free to mean that no start sequence is set.
  EXPECT_EQ(by_seq->config.opt_start_seq, 1u);
  EXPECT_EQ(by_seq->config.inactive_threshold_ns, 0);
}

// An update made from a consumer's info changes only what the caller changed: what the
// server filled in (name, replay_policy, max_waiting, num_replicas) goes back as it was.
TEST(JsApiEncode, UpdateFromInfoSendsTheServersConfigWithTheChange) {
  auto ci = DecodeConsumerInfo(fx::kConsumerCreatedBySeq);
  ASSERT_TRUE(ci.has_value());
  // The copy carries along the members that ConsumerConfig does not model, which is why an update
  // should start from the decoded config and not from a fresh one.
  ConsumerConfig c = ci->config;
  c.ack_wait_ns = int64_t{25} * 1'000'000'000;
  c.inactive_threshold_ns = int64_t{3600} * 1'000'000'000;
  // The expected config is the server's own JSON with just the two changed members overwritten.
  // Had it been built with the encoder, a member lost in decoding would be missing on both sides
  // and go unnoticed.
  bj::value want = J(fx::kConsumerCreatedBySeq).at("config");
  want.as_object()["ack_wait"] = c.ack_wait_ns;
  want.as_object()["inactive_threshold"] = c.inactive_threshold_ns;
  bj::value sent = J(EncodeConsumerRequest("ORDERS", c, ConsumerAction::kUpdate));
  EXPECT_EQ(sent.at("stream_name"), "ORDERS");
  EXPECT_EQ(sent.at("action"), "update");
  EXPECT_EQ(sent.at("config"), want);
}

TEST(JsApiEncode, ConsumerConfigPerDeliverPolicy) {
  // Holds what the four policies have in common; each row adds its policy and, where there is one,
  // its start.
  ConsumerConfig base;
  base.durable_name = "kiv_s1";
  base.filter_subject = "kiv.session.s1";
  base.ack_wait_ns = int64_t{20} * 1'000'000'000;
  base.max_deliver = -1;
  base.max_ack_pending = 1000;
  base.inactive_threshold_ns = int64_t{24} * 3600 * 1'000'000'000;
  // The same members as JSON, without a comma at the end, because the comparison below puts one
  // between this and the row's extra part. 24 * 3600 seconds give the 86400000000000 ns.
  const std::string common =
      R"("durable_name":"kiv_s1","ack_policy":"explicit","ack_wait":20000000000,"max_deliver":-1,)"
      R"("filter_subject":"kiv.session.s1","max_ack_pending":1000,"inactive_threshold":86400000000000)";
  struct Case {
    DeliverPolicy policy;
    uint64_t start_seq;
    int64_t start_time_ns;
    std::string extra;
  };
  // A start sequence or start time of 0 is not sent at all. In the last row, the 5 ns after the
  // full second must be padded to nine digits, .000000005; without the zeros it would read as half
  // a second.
  const Case cases[] = {
      {DeliverPolicy::kAll, 0, 0, R"("deliver_policy":"all")"},
      {DeliverPolicy::kNew, 0, 0, R"("deliver_policy":"new")"},
      {DeliverPolicy::kByStartSequence, 42, 0, R"("deliver_policy":"by_start_sequence","opt_start_seq":42)"},
      {DeliverPolicy::kByStartTime, 0, int64_t{1797469200} * 1'000'000'000 + 5,
       R"("deliver_policy":"by_start_time","opt_start_time":"2026-12-17T01:00:00.000000005Z")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(DeliverPolicyName(c.policy)));
    ConsumerConfig cfg = base;
    cfg.deliver_policy = c.policy;
    cfg.opt_start_seq = c.start_seq;
    cfg.opt_start_time_ns = c.start_time_ns;
    bj::value sent = J(EncodeConsumerRequest("KIV", cfg, ConsumerAction::kCreate));
    // An exact comparison, so a start member sent with a policy that does not use it would fail
    // here.
    EXPECT_EQ(sent, J(R"({"stream_name":"KIV","config":{)" + common + "," + c.extra + R"(},"action":"create"})"));
    // And the server's form of it reads back the same.
    auto back = DecodeConsumerInfo(R"({"name":"kiv_s1","config":)" + bj::serialize(sent.at("config")) + "}");
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(back->config.deliver_policy, c.policy);
    EXPECT_EQ(back->config.opt_start_seq, c.start_seq);
    EXPECT_EQ(back->config.opt_start_time_ns, c.start_time_ns);
    // Members that the decoder does not know are collected in other. It must be empty here, or the
    // encoder writes a name that the decoder does not recognise, and the next encode would carry
    // it as an unknown member.
    EXPECT_TRUE(back->config.other.empty());
  }
}

TEST(JsApiDecode, PubAcks) {
  auto a = DecodePubAck(fx::kPubAck);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ(a->stream, "ORDERS");
  EXPECT_EQ(a->seq, 1u);
  EXPECT_FALSE(a->duplicate);
  auto first = DecodePubAck(fx::kPubAckFirst);
  auto dup = DecodePubAck(fx::kPubAckDuplicate);
  ASSERT_TRUE(first.has_value() && dup.has_value());
  EXPECT_FALSE(first->duplicate);
  EXPECT_TRUE(dup->duplicate);
  // Both acks name the same sequence: for a repeated message the server gives the place of the
  // copy it already holds, so a caller can use seq without looking at the duplicate flag.
  EXPECT_EQ(dup->seq, first->seq);
}

TEST(JsApiDecode, StoredMessageWithHeaders) {
  auto m = DecodeStoredMsg(fx::kStoredMsg);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->subject, "orders.s1");
  EXPECT_EQ(m->seq, 3u);
  // Data and headers come encoded inside the JSON; the decoder hands them out as plain bytes and
  // as name and value pairs.
  EXPECT_EQ(m->data, "hdr");
  ASSERT_EQ(m->headers.size(), 1u);
  EXPECT_EQ(m->headers[0].name, "Kiv-Event");
  EXPECT_EQ(m->headers[0].value, "invalid");
  // Formatting back checks all nine fraction digits in readable form.
  EXPECT_EQ(FormatTime(m->time_ns), "2026-12-17T01:01:53.462515585Z");
}

// Whatever the server (or something posing as it) answers, the decoders return an
// error and never throw or crash.
TEST(JsApiDecode, HostileAnswersAreErrors) {
  // 20000 characters that nest 10000 deep. The JSON parser has to stop at a depth limit, since
  // following such input by recursion could use up the stack.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  // All five decoders below must refuse each row, also those the row was not written for, so a row
  // may not happen to be valid for another one. Several sit just past a limit:
  // 18446744073709551616 is one more than uint64 can hold, a sequence of 0 or -1 is below the
  // first message, and 1e400 is beyond a double. The views point into deep and into literals,
  // which outlive the loop.
  const std::string_view answers[] = {
      "",
      "null",
      "[]",
      "{",
      "\"text\"",
      "{} {}",
      R"({"error":"consumer not found"})",
      R"({"error":{"code":"404"}})",
      R"({"error":{"code":99999999999}})",
      R"({"config":5})",
      R"({"config":{"subjects":"orders.>"}})",
      R"({"config":{"subjects":[1]}})",
      R"({"config":{"name":"S","storage":"tape"}})",
      R"({"config":{"name":"S"},"state":{"last_seq":-1}})",
      R"({"config":{"name":"S"},"state":{"last_seq":1.5}})",
      R"({"name":"d","config":{"deliver_policy":"sometimes"}})",
      R"({"name":"d","config":{"ack_policy":7}})",
      R"({"name":"d","config":{"opt_start_time":"yesterday"}})",
      R"({"name":"d","config":{"ack_wait":1e400}})",
      R"({"name":"d","delivered":[]})",
      R"({"stream":"S","seq":0})",
      R"({"stream":"","seq":1})",
      R"({"stream":"S","seq":18446744073709551616})",
      R"({"message":{"subject":"a","seq":1,"data":"%%%%"}})",
      R"({"message":{"subject":"a","seq":1,"data":"aGRy="}})",
      R"({"message":{"subject":"a","seq":1,"hdrs":"aGRy"}})",
      R"({"message":{"subject":"a","seq":1,"time":"2026-13-01T00:00:00Z"}})",
      R"({"message":"x"})",
      R"({"success":false})",
      deep,
  };
  for (std::string_view a : answers) {
    // The cut keeps the 20000 character row from flooding the output; for a shorter row, substr
    // returns all of it.
    SCOPED_TRACE(std::string(a.substr(0, 80)));
    EXPECT_FALSE(DecodeStreamInfo(a).has_value());
    EXPECT_FALSE(DecodeConsumerInfo(a).has_value());
    EXPECT_FALSE(DecodeStoredMsg(a).has_value());
    EXPECT_FALSE(DecodePubAck(a).has_value());
    EXPECT_FALSE(DecodeDeleteResponse(a).has_value());
  }
  // The last row is well formed and still fails, because an error member outranks whatever else
  // the answer could be read as.
  for (std::string_view a : {"", "[]", R"({"streams":"x"})", R"({"error":{"code":503,"err_code":10039}})"}) {
    EXPECT_FALSE(DecodeAccountInfo(a).has_value()) << a;
  }
  // The counterpart to the loop: it shows that DecodeDeleteResponse does accept a good answer and
  // does not pass above by refusing everything.
  EXPECT_TRUE(DecodeDeleteResponse(R"({"type":"io.nats.jetstream.api.v1.consumer_delete_response","success":true})")
                  .has_value());
}

TEST(JsApiDecode, HeaderBlocks) {
  // The second header has no space after its colon and one before the line end. Both forms are
  // allowed, and the space is not part of the value.
  auto h = DecodeHeaderBlock("NATS/1.0\r\nNats-Msg-Id: m1\r\nKiv-Event:invalid \r\n\r\n");
  ASSERT_TRUE(h.has_value());
  ASSERT_EQ(h->size(), 2u);
  EXPECT_EQ((*h)[0].name, "Nats-Msg-Id");
  EXPECT_EQ((*h)[0].value, "m1");
  EXPECT_EQ((*h)[1].value, "invalid");
  // The version must be exactly NATS/1.0, so 1.0x fails although it starts the same, and each
  // later line needs a colon with a name before it.
  for (std::string_view bad : {"", "HTTP/1.1\r\n\r\n", "NATS/1.0x\r\n\r\n", "NATS/1.0\r\nno colon\r\n\r\n",
                               "NATS/1.0\r\n: empty name\r\n\r\n"}) {
    EXPECT_FALSE(DecodeHeaderBlock(bad).has_value()) << bad;
  }
}

// ---- requests ----------------------------------------------------------------------

TEST(JsApiEncode, PullRequests) {
  struct Case {
    PullRequest req;
    std::string_view json;
  };
  const Case cases[] = {
      {{.batch = 200, .expires_ns = 500'000'000}, R"({"batch":200,"expires":500000000})"},
      {{.batch = 5, .no_wait = true}, R"({"batch":5,"no_wait":true})"},
      {{.batch = 5, .expires_ns = 1'000'000'000, .max_bytes = 1 << 20},
       R"({"batch":5,"expires":1000000000,"max_bytes":1048576})"},
      {{.batch = 1, .expires_ns = 30'000'000'000, .idle_heartbeat_ns = 5'000'000'000},
       R"({"batch":1,"expires":30000000000,"idle_heartbeat":5000000000})"},
  };
  // J(c.json) is the complete body, so a stray "expires":0 or "no_wait":false would fail the row.
  for (const Case& c : cases) EXPECT_EQ(J(EncodePullRequest(c.req)), J(c.json)) << c.json;
  EXPECT_EQ(J(EncodeMsgGetRequest(3)), J(R"({"seq":3})"));
}

TEST(JsApiEncode, AckBodies) {
  EXPECT_EQ(kAckBody, "+ACK");
  EXPECT_EQ(kTermBody, "+TERM");
  // A delay of 0 gives the bare word, with neither a trailing space nor JSON.
  EXPECT_EQ(NakBody(0), "-NAK");
  const std::string nak = NakBody(int64_t{4} * 1'000'000'000);
  ASSERT_TRUE(nak.starts_with("-NAK "));
  EXPECT_EQ(J(std::string_view(nak).substr(5)), J(R"({"delay":4000000000})"));
}

// ---- metadata ----------------------------------------------------------------------

TEST(JsApiMetadata, ReplySubjects) {
  struct Case {
    std::string_view reply;
    MsgMetadata want;
  };
  // The plain form has 9 tokens: $JS, ACK, stream, consumer, times delivered, stream sequence,
  // consumer sequence, time stamp and pending count. With domain and account hash there are 11,
  // and a random last token makes 12. A domain written as _ means none and reads as "". In the
  // redelivery row, stream sequence 1 was delivered three times and has consumer sequence 4,
  // because each delivery takes a new one. The last row holds the largest uint64 and int64 values,
  // which must still fit.
  const Case cases[] = {
      // As the 2.9 server writes them.
      {fx::kDelivery1Reply, {"", "ORDERS", "d1", 1, 1, 1, 1797469310471817319, 2}},
      {fx::kDelivery2Reply, {"", "ORDERS", "d1", 1, 2, 2, 1797469311458695285, 1}},
      {fx::kRedeliveryReply, {"", "ORDERS", "d4", 3, 1, 4, 1797469310471817319, 2}},
      // With domain and account hash, and the random token newer servers append.
      {"$JS.ACK.hub.ACCHASH.ORDERS.d1.2.10.11.1797469310471817319.0.abc123", {"hub", "ORDERS", "d1", 2, 10, 11,
                                                                                1797469310471817319, 0}},
      {"$JS.ACK._.ACCHASH.ORDERS.d1.2.10.11.1797469310471817319.7", {"", "ORDERS", "d1", 2, 10, 11,
                                                                       1797469310471817319, 7}},
      {"$JS.ACK.S.C.18446744073709551615.1.1.9223372036854775807.0",
       {"", "S", "C", 18446744073709551615u, 1, 1, 9223372036854775807, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reply));
    auto m = ParseMetadata(c.reply);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    EXPECT_EQ(m->domain, c.want.domain);
    EXPECT_EQ(m->stream, c.want.stream);
    EXPECT_EQ(m->consumer, c.want.consumer);
    EXPECT_EQ(m->num_delivered, c.want.num_delivered);
    EXPECT_EQ(m->stream_seq, c.want.stream_seq);
    EXPECT_EQ(m->consumer_seq, c.want.consumer_seq);
    EXPECT_EQ(m->timestamp_ns, c.want.timestamp_ns);
    EXPECT_EQ(m->num_pending, c.want.num_pending);
  }
  // The delivery's time stamp is the stream's time of the message.
  auto first = ParseMetadata(fx::kDelivery1Reply);
  ASSERT_TRUE(first.has_value());
  // 1797469310 is 110 seconds after 1797469200, which is 01:00:00, hence 01:01:50.
  EXPECT_EQ(FormatTime(first->timestamp_ns), "2026-12-17T01:01:50.471817319Z");
}

TEST(JsApiMetadata, MalformedReplySubjectsAreErrors) {
  std::string many = "$JS.ACK";
  // Makes 502 tokens, far more than the 12 of the longest form above, so splitting must cope with
  // any number of them.
  for (int i = 0; i < 500; ++i) many += ".1";
  // The token count picks the form, so a count between two forms is refused even when all its
  // tokens would parse. Numbers are digits only: a sign, a space or an empty token is an error,
  // and so is a value one past its type's range.
  const std::string_view cases[] = {
      "",
      "_INBOX.abc.1",
      "$JS.ACK",
      "$JS.ACK.",
      "$js.ack.ORDERS.d1.1.1.1.1797469310471817319.2",    // another prefix
      "$JS.ACK.ORDERS.d1.1.1.1.1797469310471817319",      // 8 tokens
      "$JS.ACK.hub.HASH.ORDERS.d1.1.1.1.1797469310471817319",  // 10 tokens
      "$JS.ACK.ORDERS.d1.1.1.1.1797469310471817319.2.3",       // 10 tokens, all numbers
      "$JS.ACK.ORDERS.d1.1.1.1.1797469310471817319.2.",   // empty last token
      "$JS.ACK.ORDERS..1.1.1.1797469310471817319.2",      // empty consumer
      "$JS.ACK.ORDERS.d1.x.1.1.1797469310471817319.2",    // not a number
      "$JS.ACK.ORDERS.d1.-1.1.1.1797469310471817319.2",   // a sign
      "$JS.ACK.ORDERS.d1.+1.1.1.1797469310471817319.2",
      "$JS.ACK.ORDERS.d1.1. 1.1.1797469310471817319.2",
      "$JS.ACK.ORDERS.d1.18446744073709551616.1.1.1.2",   // over uint64
      "$JS.ACK.ORDERS.d1.1.1.1.9223372036854775808.2",    // time stamp over int64
  };
  for (std::string_view c : cases) EXPECT_FALSE(ParseMetadata(c).has_value()) << c;
  EXPECT_FALSE(ParseMetadata(many).has_value());
}

// ---- names and times ---------------------------------------------------------------

TEST(JsApiNames, NamesThatCannotBeSubjectTokens) {
  for (std::string_view ok : {"ORDERS", "kiv_session-1", "d1"}) EXPECT_TRUE(ValidateName(ok).has_value()) << ok;
  // These would split a subject, match others or break the protocol line. Control characters are
  // refused as well, down to DEL (0x7f).
  for (std::string_view bad : {"", "a.b", "*", ">", "a b", "a\tb", "a\r\nPUB x 1", "a\x7f"}) {
    auto r = ValidateName(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    // Only the start is fixed here, so the rest of the message is free to say what was wrong.
    EXPECT_TRUE(r.error().Text().starts_with("流或消费者名称不能用作主题："));
  }
}

TEST(JsApiTime, ParseAndFormat) {
  // Being int64_t, it also makes the products in the table 64 bits wide.
  constexpr int64_t kSec = 1'000'000'000;
  struct Case {
    std::string_view text;
    int64_t want;
  };
  // An offset is subtracted to get UTC: 09:00 at +08:00 is 01:00Z, and 20:30 at -04:30 is 01:00Z
  // on the next day. A fraction counts from the left, so .5 is 500000000 ns. One nanosecond before
  // 1970 is -1.
  const Case cases[] = {
      {"2026-12-17T01:00:00.123456789Z", 1797469200 * kSec + 123456789},
      {"2026-12-17T01:00:00Z", 1797469200 * kSec},
      {"2026-12-17T01:00:00.5Z", 1797469200 * kSec + 500000000},
      {"2026-12-17t01:00:00z", 1797469200 * kSec},
      {"2026-12-17T09:00:00+08:00", 1797469200 * kSec},
      {"2026-12-16T20:30:00-04:30", 1797469200 * kSec},
      {"2000-02-29T12:00:00Z", 951825600 * kSec},
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"1970-01-01T00:00:00Z", 0},
      {"0001-01-01T00:00:00Z", 0},  // Go's zero time: never
  };
  for (const Case& c : cases) {
    auto t = ParseTime(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().Text();
    EXPECT_EQ(*t, c.want) << c.text;
    // 0 is left out of the round trip because two texts in the table lead to it, 1970 and year 1.
    if (c.want != 0) {
      auto back = ParseTime(FormatTime(c.want));
      ASSERT_TRUE(back.has_value()) << FormatTime(c.want);
      EXPECT_EQ(*back, c.want);
    }
  }
  EXPECT_EQ(FormatTime(1797469200 * kSec + 123456789), "2026-12-17T01:00:00.123456789Z");
  // -1 / 1'000'000'000 is 0 in C++, with a remainder of -1. The formatter has to round down
  // instead, to second -1 plus 999999999 ns, to get this text.
  EXPECT_EQ(FormatTime(-1), "1969-12-31T23:59:59.999999999Z");

  // Signed 64-bit nanoseconds reach from 1677 to 2262, so years 1600 and 9999 are errors instead
  // of wrapping round; year 1 passes above only as a special case. 2026 is no leap year, a
  // fraction has one to nine digits, and an offset needs its colon.
  for (std::string_view bad :
       {"", "2026-12-17", "2026-12-17T01:00:00", "2026-12-17 01:00:00Z", "2026-13-17T01:00:00Z",
        "2026-02-29T01:00:00Z", "2026-12-17T24:00:00Z", "2026-12-17T01:00:00.Z", "2026-12-17T01:00:00.1234567890Z",
        "2026-12-17T01:00:00+0800", "2026-12-17T01:00:00Zjunk", "+026-12-17T01:00:00Z", "9999-12-31T23:59:59Z",
        "1600-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseTime(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kiv::nats
