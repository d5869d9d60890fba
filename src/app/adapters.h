// The store and the session consumers, as the hub of page connections uses them: the
// hub names only the interfaces it needs, and the application plugs these in.
#pragma once

#include <memory>

#include "wsproxy/wsproxy.h"

namespace kiv::store {
class Store;
}
namespace kiv::natsclient {
class Manager;
}

namespace kiv::app {

// The message store for the hub. `s` must outlive the hub's use of it (the store
// answers with errors once closed).
std::shared_ptr<wsproxy::MessageStore> NewStoreAdapter(store::Store* s);

// The session consumers of natsclient for the hub. `m` must stay valid until the hub
// is closed.
std::shared_ptr<wsproxy::SessionManager> NewManagerAdapter(natsclient::Manager* m);

}  // namespace kiv::app
