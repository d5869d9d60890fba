#include "store/walbuffer.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace kiv::store::internal {

namespace {

// A log frame starts with a header of this size; bytes 4..7 hold the database size
// after the transaction, which only the frame that ends a transaction has non-zero.
constexpr int kFrameHeaderBytes = 24;

struct WalFile {
  sqlite3_file base;  // first: SQLite sees this
  sqlite3_file* real = nullptr;
  char* buf = nullptr;
  int len = 0;
  sqlite3_int64 start = 0;  // file offset of buf[0]
  // From the header of the frame that ends a transaction until the first frame of
  // the next one: everything is written at once.
  bool commit = false;
};

constexpr int kRealOffset = static_cast<int>((sizeof(WalFile) + 7) & ~size_t{7});

WalFile* Of(sqlite3_file* p) { return reinterpret_cast<WalFile*>(p); }
sqlite3_vfs* BaseOf(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

int Flush(WalFile* f) {
  if (f->len == 0) return SQLITE_OK;
  const int n = f->len;
  // Held frames belong to the transaction being written; if they cannot be written,
  // neither can it, and SQLite rolls it back on the error.
  f->len = 0;
  return f->real->pMethods->xWrite(f->real, f->buf, n, f->start);
}

int Close(sqlite3_file* p) {
  WalFile* f = Of(p);
  const int flushed = Flush(f);
  const int closed = f->real->pMethods->xClose(f->real);
  sqlite3_free(f->buf);
  f->buf = nullptr;
  return flushed != SQLITE_OK ? flushed : closed;
}

int Read(sqlite3_file* p, void* out, int n, sqlite3_int64 off) {
  WalFile* f = Of(p);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xRead(f->real, out, n, off);
}

int Write(sqlite3_file* p, const void* data, int n, sqlite3_int64 off) {
  WalFile* f = Of(p);
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (n == kFrameHeaderBytes) {
    f->commit = (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
  }
  if (f->buf == nullptr) f->buf = static_cast<char*>(sqlite3_malloc(kWalBufferBytes));
  if (f->len > 0 && (off != f->start + f->len || n > kWalBufferBytes - f->len)) {
    if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  }
  if (f->buf == nullptr || n > kWalBufferBytes) {
    return f->real->pMethods->xWrite(f->real, data, n, off);
  }
  if (f->len == 0) f->start = off;
  std::memcpy(f->buf + f->len, data, static_cast<size_t>(n));
  f->len += n;
  // The page of the frame that ends a transaction, and what follows it: SQLite lets
  // other connections read the transaction as soon as this call returns (without a
  // sync when synchronous is below FULL).
  if (f->commit && n != kFrameHeaderBytes) return Flush(f);
  return SQLITE_OK;
}

int Truncate(sqlite3_file* p, sqlite3_int64 size) {
  WalFile* f = Of(p);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xTruncate(f->real, size);
}

int Sync(sqlite3_file* p, int flags) {
  WalFile* f = Of(p);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xSync(f->real, flags);
}

int FileSize(sqlite3_file* p, sqlite3_int64* size) {
  WalFile* f = Of(p);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFileSize(f->real, size);
}

int Lock(sqlite3_file* p, int level) { return Of(p)->real->pMethods->xLock(Of(p)->real, level); }
int Unlock(sqlite3_file* p, int level) { return Of(p)->real->pMethods->xUnlock(Of(p)->real, level); }
int CheckReservedLock(sqlite3_file* p, int* out) {
  return Of(p)->real->pMethods->xCheckReservedLock(Of(p)->real, out);
}

int FileControl(sqlite3_file* p, int op, void* arg) {
  WalFile* f = Of(p);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFileControl(f->real, op, arg);
}

int SectorSize(sqlite3_file* p) { return Of(p)->real->pMethods->xSectorSize(Of(p)->real); }
int DeviceCharacteristics(sqlite3_file* p) {
  return Of(p)->real->pMethods->xDeviceCharacteristics(Of(p)->real);
}

// Version 1: SQLite maps no shared memory and no pages of a log file.
const sqlite3_io_methods kWalMethods = {
    1,
    Close,
    Read,
    Write,
    Truncate,
    Sync,
    FileSize,
    Lock,
    Unlock,
    CheckReservedLock,
    FileControl,
    SectorSize,
    DeviceCharacteristics,
    nullptr,  // xShmMap
    nullptr,  // xShmLock
    nullptr,  // xShmBarrier
    nullptr,  // xShmUnmap
    nullptr,  // xFetch
    nullptr,  // xUnfetch
};

int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* p, int flags, int* out_flags) {
  sqlite3_vfs* base = BaseOf(vfs);
  if ((flags & SQLITE_OPEN_WAL) == 0) return base->xOpen(base, name, p, flags, out_flags);
  WalFile* f = new (p) WalFile{};
  f->base.pMethods = nullptr;
  auto* real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(p) + kRealOffset);
  std::memset(real, 0, static_cast<size_t>(base->szOsFile));
  int rc = base->xOpen(base, name, real, flags, out_flags);
  if (rc != SQLITE_OK || real->pMethods == nullptr) {
    if (real->pMethods != nullptr) real->pMethods->xClose(real);
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  f->real = real;
  f->base.pMethods = &kWalMethods;
  return SQLITE_OK;
}

// The rest goes to the file system underneath, as itself.
int Delete(sqlite3_vfs* v, const char* n, int s) { return BaseOf(v)->xDelete(BaseOf(v), n, s); }
int Access(sqlite3_vfs* v, const char* n, int f, int* o) { return BaseOf(v)->xAccess(BaseOf(v), n, f, o); }
int FullPathname(sqlite3_vfs* v, const char* n, int size, char* out) {
  return BaseOf(v)->xFullPathname(BaseOf(v), n, size, out);
}
void* DlOpen(sqlite3_vfs* v, const char* n) { return BaseOf(v)->xDlOpen(BaseOf(v), n); }
void DlError(sqlite3_vfs* v, int n, char* out) { BaseOf(v)->xDlError(BaseOf(v), n, out); }
void (*DlSym(sqlite3_vfs* v, void* h, const char* s))(void) { return BaseOf(v)->xDlSym(BaseOf(v), h, s); }
void DlClose(sqlite3_vfs* v, void* h) { BaseOf(v)->xDlClose(BaseOf(v), h); }
int Randomness(sqlite3_vfs* v, int n, char* out) { return BaseOf(v)->xRandomness(BaseOf(v), n, out); }
int Sleep(sqlite3_vfs* v, int us) { return BaseOf(v)->xSleep(BaseOf(v), us); }
int CurrentTime(sqlite3_vfs* v, double* t) { return BaseOf(v)->xCurrentTime(BaseOf(v), t); }
int GetLastError(sqlite3_vfs* v, int n, char* out) { return BaseOf(v)->xGetLastError(BaseOf(v), n, out); }
int CurrentTimeInt64(sqlite3_vfs* v, sqlite3_int64* t) {
  return BaseOf(v)->xCurrentTimeInt64(BaseOf(v), t);
}
int SetSystemCall(sqlite3_vfs* v, const char* n, sqlite3_syscall_ptr f) {
  return BaseOf(v)->xSetSystemCall(BaseOf(v), n, f);
}
sqlite3_syscall_ptr GetSystemCall(sqlite3_vfs* v, const char* n) { return BaseOf(v)->xGetSystemCall(BaseOf(v), n); }
const char* NextSystemCall(sqlite3_vfs* v, const char* n) { return BaseOf(v)->xNextSystemCall(BaseOf(v), n); }

// The layer over `base` under `name` (kept, not copied).
int Register(const char* name, sqlite3_vfs* base) {
  if (base == nullptr || name == nullptr) return SQLITE_MISUSE;
  // Lives as long as the process: SQLite keeps the pointer.
  auto* v = new sqlite3_vfs{};
  v->iVersion = base->iVersion < 3 ? base->iVersion : 3;
  v->szOsFile = kRealOffset + base->szOsFile;
  v->mxPathname = base->mxPathname;
  v->zName = name;
  v->pAppData = base;
  v->xOpen = Open;
  v->xDelete = Delete;
  v->xAccess = Access;
  v->xFullPathname = FullPathname;
  v->xDlOpen = base->xDlOpen ? DlOpen : nullptr;
  v->xDlError = base->xDlError ? DlError : nullptr;
  v->xDlSym = base->xDlSym ? DlSym : nullptr;
  v->xDlClose = base->xDlClose ? DlClose : nullptr;
  v->xRandomness = Randomness;
  v->xSleep = Sleep;
  v->xCurrentTime = CurrentTime;
  v->xGetLastError = base->xGetLastError ? GetLastError : nullptr;
  if (v->iVersion >= 2) v->xCurrentTimeInt64 = base->xCurrentTimeInt64 ? CurrentTimeInt64 : nullptr;
  if (v->iVersion >= 3) {
    v->xSetSystemCall = base->xSetSystemCall ? SetSystemCall : nullptr;
    v->xGetSystemCall = base->xGetSystemCall ? GetSystemCall : nullptr;
    v->xNextSystemCall = base->xNextSystemCall ? NextSystemCall : nullptr;
  }
  const int rc = sqlite3_vfs_register(v, 0);
  if (rc != SQLITE_OK) delete v;
  return rc;
}

}  // namespace

const char* BufferedWalVfs() {
  static const char* const kName = [] () -> const char* {
    constexpr const char* kName = "kiv-walbuf";
    if (sqlite3_vfs_find(kName) != nullptr) return kName;
    return Register(kName, sqlite3_vfs_find(nullptr)) == SQLITE_OK ? kName : nullptr;
  }();
  return kName;
}

}  // namespace kiv::store::internal
