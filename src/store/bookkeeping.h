// Helpers shared by the store's operations. Each runs on the connection inside
// whatever transaction the caller has open, so a change and the statistics that
// count it commit together.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace kiv::store::internal {

// Adds a signed amount to a counter, never letting it fall below 0.
base::Result<void> addCounterTx(Conn& c, std::string_view key, int64_t amount);
// n more rows stored for the session at time t_ms.
base::Result<void> bumpSessionInsertTx(Conn& c, std::string_view session_id, int64_t n,
                                       int64_t t_ms);
// n more rows of the session delivered.
base::Result<void> bumpSessionDeliveredTx(Conn& c, std::string_view session_id, int64_t n);
// Raises the session's delivery watermark to id (never lowers it).
base::Result<void> updateDeliveredIDTx(Conn& c, std::string_view session_id, int64_t id,
                                       int64_t now_ms);
// Raises the session's last stream sequence to seq (never lowers it).
base::Result<void> bumpLastSeqTx(Conn& c, std::string_view session_id, int64_t seq,
                                 int64_t t_ms);
// removed rows of the session deleted, delivered of them delivered.
base::Result<void> shrinkSessionStatsTx(Conn& c, std::string_view session_id, int64_t removed,
                                        int64_t delivered);

// Reads rows of the nine message columns, in table order.
base::Result<std::vector<Message>> scanMessages(Query& q);

// Drops ids <= 0 and repeats (first occurrence kept), then sorts ascending.
std::vector<int64_t> normalizeIDs(std::span<const int64_t> ids);

// "?,?,?" for n = 3, starting at parameter `first`: "?2,?3,?4".
std::string placeholders(int n, int first);

}  // namespace kiv::store::internal
