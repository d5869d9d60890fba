/*
 * Two forwarding classes let the hub reach the store and the NATS session manager through the
 * interfaces it declares. Calls pass straight through and results come back unchanged; the only
 * work is converting argument shapes. Each adapter holds a bare pointer and owns nothing, so the
 * object behind it has to outlive the adapter's last call.
 */
#include "app/adapters.h"

#include "natsclient/manager.h"
#include "store/store.h"

namespace kiv::app {

using wsproxy::MessageStore;
using wsproxy::SessionManager;

namespace {

class StoreAdapter final : public MessageStore {
 public:
  explicit StoreAdapter(store::Store* s) : s_(s) {}

  base::Result<int64_t> GetDeliveredID(std::string_view session) override { return s_->GetDeliveredID(session); }
  base::Result<std::vector<store::Message>> ListSince(std::string_view session, int64_t after_id, int limit) override {
    return s_->ListSince(session, after_id, limit);
  }
  // Rebuilds each SessionMarks as a MarkRequest in the same order and hands the store the whole
  // list in one call, so marks for two sessions become one call with two requests. Empty marks
  // still reach the store, as an empty list.
  std::vector<base::Result<int64_t>> MarkDelivered(std::span<const SessionMarks> marks,
                                                   base::TimePoint now) override {
    std::vector<store::Store::MarkRequest> requests;
    requests.reserve(marks.size());
    for (const auto& m : marks) requests.push_back({m.session, m.ids});
    return s_->MarkDeliveredBatches(requests, now);
  }
  base::Result<int64_t> RecordGaps(std::string_view session, int64_t from_id, int64_t to_id,
                                   base::TimePoint now) override {
    return s_->RecordGaps(session, from_id, to_id, now);
  }
  base::Result<void> AddCounter(std::string_view name, int64_t amount) override { return s_->AddCounter(name, amount); }
  base::Result<int64_t> IncrementCounter(std::string_view name) override { return s_->IncrementCounter(name); }

 private:
  store::Store* const s_;
};

class ManagerAdapter final : public SessionManager {
 public:
  explicit ManagerAdapter(natsclient::Manager* m) : m_(m) {}

  // The view is copied into a std::string here and in the methods below, so the manager never
  // refers to the caller's buffer.
  base::Result<void> Subscribe(std::string_view session) override { return m_->Subscribe(std::string(session)); }
  void Unsubscribe(std::string_view session) override { m_->Unsubscribe(std::string(session)); }
  void ReportAlive(std::string_view session) override { m_->ReportAlive(std::string(session)); }
  void ReportOffline(std::string_view session) override { m_->ReportOffline(std::string(session)); }

 private:
  natsclient::Manager* const m_;
};

}  // namespace

std::shared_ptr<SessionManager> NewManagerAdapter(natsclient::Manager* m) { return std::make_shared<ManagerAdapter>(m); }

std::shared_ptr<MessageStore> NewStoreAdapter(store::Store* s) { return std::make_shared<StoreAdapter>(s); }

}  // namespace kiv::app
