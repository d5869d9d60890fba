// The redelivery task, and the sessions' action reports.
#include <system_error>

#include "base/json.h"
#include "base/sleep.h"
#include "base/thread_name.h"
#include "natsclient/manager.h"
#include "platform/resources.h"

namespace kiv::natsclient {

namespace {

constexpr auto kScanPeriod = std::chrono::seconds(1);
// Storing large messages leaves freed memory with the allocator of each thread that
// held them (the pulls', the pools'); after this much it is handed back once idle.
constexpr uint64_t kReleaseAfterBytes = uint64_t{4} << 20;
constexpr auto kAliveInterval = std::chrono::seconds(1);
// Actions waiting for the publisher; a server that answers slowly makes it drop more.
constexpr size_t kActionQueue = 1024;

}  // namespace

void Manager::StartRedelivery(std::stop_token token) {
  auto next = std::chrono::steady_clock::now() + kScanPeriod;
  while (true) {
    if (!base::SleepFor(token, next - std::chrono::steady_clock::now())) return;
    int ack_wait_s = cfg_->Read([](const config::Config& c) { return c.ackWaitSeconds; });
    redelivery_.redeliver(std::chrono::seconds(ack_wait_s > 0 ? ack_wait_s : 2));
    ReleaseIdleMemory();
    // Ticks that fell during a long scan are dropped, not run back to back.
    auto now = std::chrono::steady_clock::now();
    do next += kScanPeriod;
    while (next <= now);
  }
}

void Manager::ReleaseIdleMemory() {
  const uint64_t stored = stored_bytes_.load(std::memory_order_relaxed);
  // Only once storing has paused for a tick: while messages flow the memory is
  // taken again at once.
  if (stored == stored_at_last_tick_ && stored - stored_at_release_ >= kReleaseAfterBytes) {
    platform::ReleaseFreeMemory();
    stored_at_release_ = stored;
  }
  stored_at_last_tick_ = stored;
}

void Manager::ReportAlive(const std::string& session_id) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(alive_mu_);
    auto [it, fresh] = alive_at_.try_emplace(session_id, now);
    if (!fresh) {
      if (now - it->second < kAliveInterval) return;
      it->second = now;
    }
    if (now - alive_pruned_ >= kAliveInterval) {
      std::erase_if(alive_at_, [&](const auto& kv) { return now - kv.second >= kAliveInterval; });
      alive_pruned_ = now;
    }
  }
  publishAction(session_id, "alive");
}

void Manager::ReportOffline(const std::string& session_id) { publishAction(session_id, "offline"); }

void Manager::publishAction(const std::string& session_id, std::string_view action) {
  if (action != "alive") {
    std::lock_guard lock(alive_mu_);
    alive_at_.erase(session_id);
  }
  if (!client_->JS()) {
    logger_->Debug("NATS 未连接，跳过动作上报", {{"session", session_id}, {"action", action}});
    return;
  }
  {
    std::lock_guard lock(actions_mu_);
    if (actions_.size() >= kActionQueue) {
      if (!actions_dropping_) {
        logger_->Warn("动作上报队列已满，丢弃动作", {{"session", session_id}, {"action", action}, {"queue", actions_.size()}});
      }
      actions_dropping_ = true;
      return;
    }
    if (!action_publisher_.joinable()) {
      try {
        action_publisher_ = std::jthread([this](std::stop_token token) {
          base::SetThreadName("kiv-actions");
          RunActionPublisher(token);
        });
      } catch (const std::system_error& e) {
        logger_->Warn("启动动作上报线程失败，丢弃动作",
                      {{"session", session_id}, {"action", action}, {"error", std::string(e.what())}});
        return;
      }
    }
    actions_dropping_ = false;
    actions_.push_back({session_id, std::string(action)});
  }
  actions_cv_.notify_one();
}

void Manager::RunActionPublisher(std::stop_token token) {
  std::unique_lock lock(actions_mu_);
  while (actions_cv_.wait(lock, token, [this] { return !actions_.empty(); })) {
    PendingAction next = std::move(actions_.front());
    actions_.pop_front();
    lock.unlock();
    SendAction(next.session, next.action);
    lock.lock();
  }
}

void Manager::SendAction(const std::string& session_id, std::string_view action) {
  std::shared_ptr<nats::JetStream> js = client_->JS();
  if (!js) return;
  std::string subject = cfg_->Read([](const config::Config& c) { return c.actionsSubject; });
  if (subject.empty()) subject = kDefaultActionsSubject;

  std::string payload;
  base::json::Writer w(payload);
  w.BeginObject().Key("action").String(action).Key("session").String(session_id).EndObject();

  auto ack = js->Publish(subject, {}, std::move(payload));
  if (!ack) {
    logger_->Warn("发布动作消息失败",
                  {{"subject", subject}, {"session", session_id}, {"action", action}, {"error", ack.error()}});
    return;
  }
  logger_->Debug("已发布动作消息", {{"subject", subject}, {"session", session_id}, {"action", action}});
}

}  // namespace kiv::natsclient
