// The hub's message path: stored messages out to the pages of their session, and
// what pages send back (acknowledgements, skipped ids, heartbeats, unsubscribe).
#include <algorithm>

#include "wsproxy/conn.h"
#include "wsproxy/wsproxy.h"

namespace kiv::wsproxy {

using namespace std::chrono_literals;

namespace {

FramePtr ErrorFrame(std::string_view code, std::string_view text, std::string request_id = {}) {
  ServerMessage m;
  m.type = "error";
  m.code = std::string(code);
  m.error = std::string(text);
  m.request_id = std::move(request_id);
  return MakeFrame(std::move(m));
}

// Frames that never change are encoded once.
const FramePtr& BadRequestFrame() {
  static const FramePtr kFrame = ErrorFrame(kCodeBadRequest, kTextBadRequest);
  return kFrame;
}
const FramePtr& UnknownTypeFrame() {
  static const FramePtr kFrame = ErrorFrame(kCodeUnknownType, kTextUnknownType);
  return kFrame;
}
const FramePtr& PongFrame() {
  static const FramePtr kFrame = MakeFrame(ServerMessage{.type = "pong"});
  return kFrame;
}

}  // namespace

// The limit is read from the configuration on each call, so a changed maxBatchBytes applies from
// the next batch on.
std::vector<FramePtr> Hub::batchFrames(const std::string& session, std::span<const store::Message> messages) const {
  const int32_t limit = cfg_->Read([](const config::Config& c) { return c.maxBatchBytes; });
  return wsproxy::batchFrames(session, messages, limit);
}

// Encodes the message once and shares that frame among all pages of the session. Without an open
// page it returns before any encoding is done.
void Hub::onMessage(const std::string& session, const store::Message& message) {
  auto conns = sessionSnapshot(session);
  if (conns.empty()) return;
  NoteMessageBytes(message.data.size());
  FramePtr frame = MakeFrame(messageToServerMsg(session, message));
  logger_->Debug("推送消息到页面", {{"session", session},
                                    {"messageId", message.id},
                                    {"conns", conns.size()},
                                    {"source", "live"}});
  for (const auto& c : conns) c->enqueue(frame);
}

void Hub::onMessages(const std::string& session, const std::vector<store::Message>& messages) {
  if (messages.empty()) return;
  auto conns = sessionSnapshot(session);
  if (conns.empty()) return;
  size_t bytes = 0;
  for (const auto& m : messages) bytes += m.data.size();
  // The empty check at the top also guards this division. Messages of 100, 200 and 400 bytes are
  // noted as an average of 233.
  NoteMessageBytes(bytes / messages.size());
  auto frames = batchFrames(session, messages);
  logger_->Debug("批量推送消息到页面", {{"session", session},
                                        {"count", messages.size()},
                                        {"frames", frames.size()},
                                        {"source", "batch"}});
  // Frames are enqueued in batch order, so each page receives the messages in the order they were
  // given.
  for (const auto& f : frames) {
    for (const auto& c : conns) c->enqueue(f);
  }
}

void Hub::onInvalid(const std::string& session) {
  logger_->Debug("会话失效，通知并关闭连接", {{"session", session}});
  std::vector<std::shared_ptr<Conn>> conns = TakeSessionConns(session);
  if (conns.empty()) return;
  ServerMessage m;
  m.type = "invalid";
  m.session_id = session;
  FramePtr frame = MakeFrame(std::move(m));
  for (const auto& c : conns) {
    // sendMsg queues the frame even while the handshake is still buffering, where enqueue would
    // hold it back. The delay gives the writer time to send it before the close, and kNormal keeps
    // this end from being counted as a disconnect.
    c->sendMsg(frame);
    c->CloseAfter(150ms, CloseKind::kNormal);
  }
}

void Hub::broadcast(const FramePtr& frame) {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    // The lock covers only the copy. enqueue, which can close a connection whose queue is full,
    // runs outside it, and the shared pointers keep the connections alive meanwhile.
    std::shared_lock lock(mu_);
    conns.assign(conns_.begin(), conns_.end());
  }
  for (const auto& c : conns) c->enqueue(frame);
}

void Hub::HandleFrame(const std::shared_ptr<Conn>& conn, std::string_view payload) {
  auto m = DecodeClientMessage(payload);
  if (!m) {
    // A frame that cannot be decoded is answered with an error, and this path leaves the
    // connection open.
    conn->enqueue(BadRequestFrame());
    return;
  }
  handle(conn, *m);
}

void Hub::handle(const std::shared_ptr<Conn>& conn, const ClientMessage& m) {
  if (m.type == "ack") {
    handleAck(conn, m);
  } else if (m.type == "gap") {
    handleGap(conn, m);
  } else if (m.type == "ping") {
    conn->enqueue(PongFrame());
    ReportAlive(conn->sessionID());
  } else if (m.type == "update") {
    handleUpdate(conn, m);
  } else if (m.type == "unsubscribe") {
    handleUnsubscribe(conn);
  } else if (m.type == "setUpdateConfig") {
    handleSetUpdateConfig(conn, m);
  } else {
    conn->enqueue(UnknownTypeFrame());
  }
}

void Hub::handleAck(const std::shared_ptr<Conn>& conn, const ClientMessage& m) {
  const std::string& session = conn->sessionID();
  std::vector<int64_t> ids = m.message_ids;
  // The single id and the list may come together; an id of zero or less counts as absent.
  if (m.message_id > 0) ids.push_back(m.message_id);
  // A frame carries at most kMaxAckIDs ids that count: the duplicates past that are
  // neither marked nor counted (a page could report one id 100,000 times in a frame).
  const size_t plain = ids.size();
  ids.insert(ids.end(), m.duplicate_message_ids.begin(), m.duplicate_message_ids.end());
  if (ids.size() > static_cast<size_t>(kMaxAckIDs)) ids.resize(kMaxAckIDs);
  // Plain ids come first, so the cut above takes duplicates before them. With a cap of 5, 4 plain
  // ids and 3 duplicates leave 5 ids and n = 1; with 6 plain ids the size falls below plain, and
  // this test also keeps the subtraction from wrapping.
  if (ids.size() > plain) {
    const auto n = static_cast<int64_t>(ids.size() - plain);
    // A failed counter update is only logged; the ids, duplicates included, still go on to be
    // marked as delivered.
    if (auto r = store_->AddCounter(store::kCounterDuplicateMessages, n); !r) {
      logger_->Warn("累加重复投递计数失败", {{"session", session}, {"error", r.error()}});
    } else {
      logger_->Debug("页面标记重复投递", {{"session", session}, {"count", n}});
    }
  }
  if (ids.empty()) return;
  QueueMarks(session, ids);
}

// Collects acknowledged ids per session and starts a drain only if none is running. Ids that
// arrive while a store write is in progress pile up in marks_ and go out together in the next
// batch, so many small acks cost few writes.
void Hub::QueueMarks(const std::string& session, std::span<const int64_t> ids) {
  {
    std::lock_guard lock(marks_mu_);
    auto& pending = marks_[session];
    pending.insert(pending.end(), ids.begin(), ids.end());
    if (marking_) return;
    marking_ = true;
  }
  // Once the hub is closing, this worker marks them itself, as before the workers
  // stop.
  if (!RunBlocking([self = shared_from_this()] { self->DrainMarks(); })) DrainMarks();
}

// Takes everything pending as one batch, writes it without holding marks_mu_, and repeats until
// nothing is left. marking_ must be true on entry; it ensures that one drain runs at a time.
void Hub::DrainMarks() {
  for (;;) {
    std::vector<MessageStore::SessionMarks> batch;
    {
      std::lock_guard lock(marks_mu_);
      // The empty check and the reset of marking_ happen under one lock. Ids queued before it are
      // seen here, and ids queued after it find marking_ false and start a new drain, so none are
      // left stranded.
      if (marks_.empty()) {
        marking_ = false;
        return;
      }
      for (auto& [session, ids] : marks_) {
        batch.push_back({session, std::move(ids)});
        // Entered under the same lock that takes the ids out of marks_, so SettleMarks finds them
        // either still pending or listed as being in the store, never in neither place.
        marks_in_store_.insert(session);
      }
      marks_.clear();
    }
    MarkNow(batch);
  }
}

// Brings the session's acks up to date in the store before returning: it waits for a write in
// progress, then marks what is still pending on the calling thread. Ids queued before the call
// have then been tried, though a failed write is only logged.
void Hub::SettleMarks(const std::string& session) {
  std::vector<MessageStore::SessionMarks> mine;
  {
    std::unique_lock lock(marks_mu_);
    // The marking thread never waits for this one, so this wait ends.
    marks_cv_.wait(lock, [&] { return !marks_in_store_.contains(session); });
    auto it = marks_.find(session);
    if (it == marks_.end()) return;
    mine.push_back({session, std::move(it->second)});
    marks_.erase(it);
    marks_in_store_.insert(session);
  }
  MarkNow(mine);
}

// Writes one batch and then releases its sessions. Callers must have entered each session in
// marks_in_store_ and must not hold marks_mu_, which is locked here again. Results match the batch
// by index; ids whose marking failed are logged and not queued again.
void Hub::MarkNow(std::span<const MessageStore::SessionMarks> batch) {
  auto results = store_->MarkDelivered(batch, clock_->Now());
  for (size_t i = 0; i < batch.size() && i < results.size(); ++i) {
    const auto& [session, ids] = batch[i];
    if (!results[i]) {
      logger_->Warn("标记送达失败", {{"session", session}, {"count", ids.size()}, {"error", results[i].error()}});
      continue;
    }
    logger_->Debug("收到页面 ack", {{"session", session}, {"count", ids.size()}, {"delivered", *results[i]}});
  }
  {
    std::lock_guard lock(marks_mu_);
    // Runs for failed sessions too, or SettleMarks would wait forever. One entry is erased per
    // batch item, since DrainMarks may enter a session that SettleMarks already has in the store;
    // the container therefore has to keep duplicates.
    for (const auto& m : batch) marks_in_store_.erase(marks_in_store_.find(m.session));
  }
  // Wakes all waiters, as they may be waiting for different sessions.
  marks_cv_.notify_all();
}

void Hub::handleGap(const std::shared_ptr<Conn>& conn, const ClientMessage& m) {
  const int64_t from = m.gap_from_id;
  const int64_t to = m.gap_to_id;
  // The start must be positive and the end not before it; a single id, with from equal to to,
  // passes. Other ranges are ignored without a reply.
  if (from <= 0 || to < from) return;
  const std::string& session = conn->sessionID();
  auto recorded = store_->RecordGaps(session, from, to, clock_->Now());
  if (!recorded) {
    logger_->Warn("记录跳过消息失败", {{"session", session}, {"from", from}, {"to", to}, {"error", recorded.error()}});
    return;
  }
  if (*recorded > 0) {
    logger_->Info("页面报告消息跳号，已记录", {{"session", session}, {"from", from}, {"to", to}, {"recorded", *recorded}});
  }
}

void Hub::handleUnsubscribe(const std::shared_ptr<Conn>& conn) {
  logger_->Debug("收到取消订阅，停止订阅并关闭连接", {{"session", conn->sessionID()}});
  // Stopping the consumer may wait for the NATS server: on the NATS workers, not on
  // the ones that serve every page's frames. The page closes once it has stopped, so
  // that it reopens to a stopped session.
  RunNats([conn, self = shared_from_this()] {
    self->manager_->Unsubscribe(conn->sessionID());
    conn->close(CloseKind::kNormal);
  });
}

// Without an updater the command is refused with "update_unavailable".
void Hub::handleUpdate(const std::shared_ptr<Conn>& conn, const ClientMessage& m) {
  auto u = updaterRef();
  if (!u) {
    conn->enqueue(ErrorFrame(kCodeUpdateUnavailable, kTextUpdateUnavailable, m.request_id));
    return;
  }
  logger_->Info("收到更新请求", {{"session", conn->sessionID()},
                                 {"origin", conn->origin()},
                                 {"version", m.version},
                                 {"url", m.url},
                                 {"sha256", !m.sha256.empty()},
                                 {"force", m.force}});
  updater::Request req{.URL = m.url, .Version = m.version, .SHA256 = m.sha256, .OS = m.os, .Arch = m.arch,
                       .Force = m.force};
  // A refused start is answered to the requesting page alone, with a code derived from the error.
  if (auto r = u->Start(req); !r) {
    conn->enqueue(ErrorFrame(updater::StartErrorCode(r.error()), r.error().Text(), m.request_id));
    return;
  }
  // A successful start is confirmed directly only to a page that gave a request id; errors above
  // are answered with or without one.
  if (m.request_id.empty()) return;
  ServerMessage reply;
  reply.type = "updateStatus";
  reply.stage = "downloading";
  reply.progress = -1;
  reply.version = m.version;
  reply.url = m.url;
  reply.request_id = m.request_id;
  conn->enqueue(MakeFrame(std::move(reply)));
}

void Hub::handleSetUpdateConfig(const std::shared_ptr<Conn>& conn, const ClientMessage& m) {
  auto hook = updateConfigHook();
  if (!hook) {
    conn->enqueue(ErrorFrame(kCodeUpdateUnavailable, kTextUpdateConfigUnavailable, m.request_id));
    return;
  }
  // A message without a config is passed on as an empty patch. What is logged and sent afterwards
  // is the configuration the hook returns, not the one the page asked for.
  auto applied = hook(m.config.value_or(UpdateConfigPatch{}));
  if (!applied) {
    conn->enqueue(ErrorFrame(kCodeInvalidUpdateConfig, applied.error().Text(), m.request_id));
    return;
  }
  logger_->Info("自动更新配置已更新", {{"session", conn->sessionID()},
                                       {"origin", conn->origin()},
                                       {"站点", applied->url},
                                       {"应用", applied->appId},
                                       {"周期分钟", applied->intervalMinutes},
                                       {"预览版", applied->prerelease},
                                       {"自动更新", applied->autoUpdate}});
  // Goes to the requesting page as well, but without a request id. The reply below repeats the
  // configuration with the id, so that page can match it to its request.
  BroadcastUpdateConfig(*applied);
  ServerMessage reply;
  reply.type = "updateConfig";
  reply.update_config = *applied;
  reply.request_id = m.request_id;
  conn->enqueue(MakeFrame(std::move(reply)));
}

void Hub::SetUpdater(std::shared_ptr<updater::Service> u) {
  std::unique_lock lock(mu_);
  updater_ = std::move(u);
}

void Hub::SetUpdateConfigHook(UpdateConfigHook hook) {
  std::unique_lock lock(mu_);
  update_config_hook_ = std::move(hook);
}

// Returns a shared pointer taken under the lock, so the caller can go on using the service even if
// SetUpdater replaces it meanwhile.
std::shared_ptr<updater::Service> Hub::updaterRef() const {
  std::shared_lock lock(mu_);
  return updater_;
}

// Returns a copy, so the hook is called without mu_ held and may take its time without blocking
// other users of the lock.
Hub::UpdateConfigHook Hub::updateConfigHook() const {
  std::shared_lock lock(mu_);
  return update_config_hook_;
}

// Copies the status into a frame for all connections, whichever page asked for the update; it
// carries no request id.
void Hub::BroadcastUpdateStatus(const updater::Status& status) {
  ServerMessage m;
  m.type = "updateStatus";
  m.stage = status.Stage;
  m.progress = status.Progress;
  m.downloaded = status.Downloaded;
  m.total = status.Total;
  m.version = status.Version;
  m.url = status.URL;
  m.error = status.Error;
  broadcast(MakeFrame(std::move(m)));
}

void Hub::BroadcastUpdateAvailable(const updater::AvailableUpdate& available) {
  ServerMessage m;
  m.type = "updateAvailable";
  m.available_update = availableToPayload(available);
  broadcast(MakeFrame(std::move(m)));
}

void Hub::BroadcastUpdateConfig(const UpdateConfigPayload& payload) {
  ServerMessage m;
  m.type = "updateConfig";
  m.update_config = payload;
  broadcast(MakeFrame(std::move(m)));
}

}  // namespace kiv::wsproxy
