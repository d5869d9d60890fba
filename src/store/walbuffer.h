// A file layer under the store's connections that gathers the writes of the WAL.
//
// SQLite writes every log frame with two system calls (its 24-byte header, then the
// page), so a commit of 200 rows made about eighty of them, each dear on a virtual
// machine. This layer collects the frames of a transaction in memory and writes them
// in runs of up to `kWalBufferBytes`. Nothing that another connection may read is
// held back: the frame that ends a transaction, and every write after it until the
// next transaction's first frame, goes to the file at once, before SQLite publishes
// the commit; a sync, a read, a size query, a truncation or a write elsewhere in the
// file first writes out what is held. Every other file passes through untouched.
#pragma once

#include <sqlite3.h>

namespace kiv::store::internal {

// SQLite's own Unix file layer writes at most 128 KiB less one byte per call (it masks
// the length to 17 bits), so a run stays below that: seven frames of 16 KiB pages.
inline constexpr int kWalBufferBytes = 120 * 1024;

// The name of the layer over the default file system, registered on first use (not
// as the default), or nullptr when it cannot be registered: then the store opens its
// files without it.
const char* BufferedWalVfs();

}  // namespace kiv::store::internal
