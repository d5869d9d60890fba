/*
 * Closes each connection under its own lock, once the operation holding it ends, leaving null for
 * later calls to find.
 */
#include "store/connections.h"

namespace kiv::store::internal {

const base::Error& ErrClosed() {
  static const base::Error kErr = base::Error::Sentinel("数据库已关闭");
  return kErr;
}

base::Result<void> WriteConn::Close() {
  std::lock_guard lock(mu_);
  if (!conn_) return {};
  auto r = conn_->Close();
  // Dropped even when closing failed, so a second Close reports success.
  conn_.reset();
  return r;
}

void ReadConn::Close() {
  std::lock_guard lock(mu_);
  if (conn_) (void)conn_->Close();
  conn_.reset();
}

}  // namespace kiv::store::internal
