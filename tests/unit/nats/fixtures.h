// Answers of a real nats-server 2.9.10 (-js), captured by speaking the protocol to it
// by hand: each is the payload of the reply to the request named above it.
#pragma once

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <string_view>

namespace kiv::nats::fixtures {

// A fixture (or any JSON text of a test) as a value to compare with.
inline boost::json::value J(std::string_view text) {
  return boost::json::parse(boost::json::string_view(text.data(), text.size()));
}

// $JS.API.INFO
inline constexpr std::string_view kAccountInfo = R"({"type":"io.nats.jetstream.api.v1.account_info_response","memory":0,"storage":0,"streams":0,"consumers":0,"limits":{"max_memory":-1,"max_storage":-1,"max_streams":-1,"max_consumers":-1,"max_ack_pending":-1,"memory_max_stream_bytes":-1,"storage_max_stream_bytes":-1,"max_bytes_required":false},"api":{"total":0,"errors":0}})";

// $JS.API.STREAM.INFO.NOPE
inline constexpr std::string_view kStreamNotFound = R"({"type":"io.nats.jetstream.api.v1.stream_info_response","error":{"code":404,"err_code":10059,"description":"stream not found"},"total":0,"offset":0,"limit":0})";

// $JS.API.STREAM.CREATE.ORDERS {"name":"ORDERS","subjects":["orders.>"],"storage":"file"}
inline constexpr std::string_view kStreamCreated = R"({"type":"io.nats.jetstream.api.v1.stream_create_response","config":{"name":"ORDERS","subjects":["orders.\u003e"],"retention":"limits","max_consumers":-1,"max_msgs":-1,"max_bytes":-1,"max_age":0,"max_msgs_per_subject":-1,"max_msg_size":-1,"discard":"old","storage":"file","num_replicas":1,"duplicate_window":120000000000,"allow_direct":false,"mirror_direct":false,"sealed":false,"deny_delete":false,"deny_purge":false,"allow_rollup_hdrs":false},"created":"2026-12-17T01:01:38.355043322Z","state":{"messages":0,"bytes":0,"first_seq":0,"first_ts":"0001-01-01T00:00:00Z","last_seq":0,"last_ts":"0001-01-01T00:00:00Z","consumer_count":0},"did_create":true})";

// $JS.API.STREAM.CREATE.BAD with the name OTHER in the body
inline constexpr std::string_view kStreamNameMismatch = R"({"type":"io.nats.jetstream.api.v1.stream_create_response","error":{"code":400,"err_code":10056,"description":"stream name in subject does not match request"}})";

// $JS.API.CONSUMER.INFO.ORDERS.nope
inline constexpr std::string_view kConsumerNotFound = R"({"type":"io.nats.jetstream.api.v1.consumer_info_response","error":{"code":404,"err_code":10014,"description":"consumer not found"}})";

// $JS.API.CONSUMER.INFO.NOPE.nope
inline constexpr std::string_view kConsumerStreamNotFound = R"({"type":"io.nats.jetstream.api.v1.consumer_info_response","error":{"code":404,"err_code":10059,"description":"stream not found"}})";

// $JS.API.CONSUMER.CREATE.ORDERS.d1, deliver by start time
inline constexpr std::string_view kConsumerCreated = R"({"type":"io.nats.jetstream.api.v1.consumer_create_response","stream_name":"ORDERS","name":"d1","created":"2026-12-17T01:01:43.477652026Z","config":{"durable_name":"d1","name":"d1","deliver_policy":"by_start_time","opt_start_time":"2026-12-17T01:00:00.123456789Z","ack_policy":"explicit","ack_wait":20000000000,"max_deliver":-1,"filter_subject":"orders.s1","replay_policy":"instant","max_waiting":512,"max_ack_pending":1000,"inactive_threshold":86400000000000,"num_replicas":0},"delivered":{"consumer_seq":0,"stream_seq":0},"ack_floor":{"consumer_seq":0,"stream_seq":0},"num_ack_pending":0,"num_redelivered":0,"num_waiting":0,"num_pending":0})";

// the same config again with another ack_wait and "action":"update"
inline constexpr std::string_view kStartTimeNotUpdatable = R"({"type":"io.nats.jetstream.api.v1.consumer_create_response","error":{"code":500,"err_code":10012,"description":"start time can not be updated"}})";

// d1 again with deliver_policy "all"
inline constexpr std::string_view kDeliverPolicyNotUpdatable = R"({"type":"io.nats.jetstream.api.v1.consumer_create_response","error":{"code":500,"err_code":10012,"description":"deliver policy can not be updated"}})";

// $JS.API.CONSUMER.CREATE.ORDERS.dx with durable_name d3
inline constexpr std::string_view kDurableNameMismatch = R"({"type":"io.nats.jetstream.api.v1.consumer_create_response","error":{"code":400,"err_code":10017,"description":"consumer name in subject does not match durable name in request"}})";

// $JS.API.CONSUMER.CREATE.ORDERS.d2, deliver by start sequence
inline constexpr std::string_view kConsumerCreatedBySeq = R"({"type":"io.nats.jetstream.api.v1.consumer_create_response","stream_name":"ORDERS","name":"d2","created":"2026-12-17T01:01:46.41676352Z","config":{"durable_name":"d2","name":"d2","deliver_policy":"by_start_sequence","opt_start_seq":1,"ack_policy":"explicit","ack_wait":30000000000,"max_deliver":-1,"filter_subject":"orders.s2","replay_policy":"instant","max_waiting":512,"max_ack_pending":1000,"num_replicas":0},"delivered":{"consumer_seq":0,"stream_seq":0},"ack_floor":{"consumer_seq":0,"stream_seq":0},"num_ack_pending":0,"num_redelivered":0,"num_waiting":0,"num_pending":0})";

// PUB orders.s1 with a reply
inline constexpr std::string_view kPubAck = R"({"stream":"ORDERS", "seq":1})";

// HPUB orders.s1 with Nats-Msg-Id: m1
inline constexpr std::string_view kPubAckFirst = R"({"stream":"ORDERS", "seq":2})";

// the same Nats-Msg-Id again
inline constexpr std::string_view kPubAckDuplicate = R"({"stream":"ORDERS", "seq":2,"duplicate": true})";

// HPUB orders.s2 with Nats-Expected-Stream: OTHER
inline constexpr std::string_view kPubAckRefused = R"({"error":{"code":400,"err_code":10060,"description":"expected stream does not match"},"stream":"ORDERS","seq":0})";

// $JS.API.STREAM.INFO.ORDERS after three messages
inline constexpr std::string_view kStreamInfo = R"({"type":"io.nats.jetstream.api.v1.stream_info_response","total":0,"offset":0,"limit":0,"config":{"name":"ORDERS","subjects":["orders.\u003e"],"retention":"limits","max_consumers":-1,"max_msgs":-1,"max_bytes":-1,"max_age":0,"max_msgs_per_subject":-1,"max_msg_size":-1,"discard":"old","storage":"file","num_replicas":1,"duplicate_window":120000000000,"allow_direct":false,"mirror_direct":false,"sealed":false,"deny_delete":false,"deny_purge":false,"allow_rollup_hdrs":false},"created":"2026-12-17T01:01:38.355043322Z","state":{"messages":3,"bytes":197,"first_seq":1,"first_ts":"2026-12-17T01:01:50.471817319Z","last_seq":3,"last_ts":"2026-12-17T01:01:53.462515585Z","num_subjects":1,"consumer_count":3}})";

// $JS.API.STREAM.MSG.GET.ORDERS {"seq":3}: a message with the header Kiv-Event: invalid and the body "hdr"
inline constexpr std::string_view kStoredMsg = R"({"type":"io.nats.jetstream.api.v1.stream_msg_get_response","message":{"subject":"orders.s1","seq":3,"hdrs":"TkFUUy8xLjANCktpdi1FdmVudDogaW52YWxpZA0KDQo=","data":"aGRy","time":"2026-12-17T01:01:53.462515585Z"}})";

// $JS.API.STREAM.MSG.GET.ORDERS {"seq":99}
inline constexpr std::string_view kNoMessageFound = R"({"type":"io.nats.jetstream.api.v1.stream_msg_get_response","error":{"code":404,"err_code":10037,"description":"no message found"}})";

// $JS.API.CONSUMER.INFO.ORDERS.d1 after three deliveries, none acknowledged
inline constexpr std::string_view kConsumerInfo = R"({"type":"io.nats.jetstream.api.v1.consumer_info_response","stream_name":"ORDERS","name":"d1","created":"2026-12-17T01:01:43.477652026Z","config":{"durable_name":"d1","name":"d1","deliver_policy":"by_start_time","opt_start_time":"2026-12-17T01:00:00.123456789Z","ack_policy":"explicit","ack_wait":20000000000,"max_deliver":-1,"filter_subject":"orders.s1","replay_policy":"instant","max_waiting":512,"max_ack_pending":1000,"inactive_threshold":86400000000000,"num_replicas":0},"delivered":{"consumer_seq":3,"stream_seq":3,"last_active":"2026-12-17T01:02:00.533861926Z"},"ack_floor":{"consumer_seq":0,"stream_seq":0},"num_ack_pending":3,"num_redelivered":0,"num_waiting":0,"num_pending":1})";

// Deliveries and pull statuses of the same server, as subject, reply and status line.
inline constexpr std::string_view kDelivery1Reply = "$JS.ACK.ORDERS.d1.1.1.1.1797469310471817319.2";
inline constexpr std::string_view kDelivery2Reply = "$JS.ACK.ORDERS.d1.1.2.2.1797469311458695285.1";
// The first message again, the third time the consumer d4 delivered it.
inline constexpr std::string_view kRedeliveryReply = "$JS.ACK.ORDERS.d4.3.1.4.1797469310471817319.2";

}  // namespace kiv::nats::fixtures
