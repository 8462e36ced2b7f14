#include "src/database/frame_writes.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

// SQLite appends a transaction to its write-ahead log frame by frame, each frame as two writes at
// adjacent offsets: its 24-byte header, then the page. Each write is a system call, and on a
// virtual machine a system call costs more than copying a page; a record write commits some
// twenty-five frames. The log file here holds adjacent writes back and sends them as one write.
//
// Frames are invisible to every reader until SQLite publishes the commit in the shared index,
// which it does after the commit frame's writes return, so the held bytes are sent no later than
// the write that ends a commit: the page that follows a commit frame's header, or the header itself
// when nothing adjacent is held (a header rewritten after SQLite read the frame back to fix its
// checksums, the last write before the commit is published, or a commit of a single frame).
// Every other request on the file (a write elsewhere, a read, a sync, a size, a lock, a close)
// sends what is held first, so what reaches the file, in which order and before which sync, is
// what SQLite wrote. A transaction the process dies in the middle of is torn either way, and the
// log's checksums leave it out.
namespace qf::database {
namespace {

constexpr int kFrameHeader = 24;
// At most this many bytes are held: the platform's layer writes less than 128 KiB per call.
constexpr int kMaxHeld = (1 << 17) - 1;

struct LogFile {
    sqlite3_file base;     // methods: kLogMethods
    sqlite3_file* real;    // the platform's file, in the space after this struct
    sqlite3_int64 held_at;
    int held;              // bytes held back, from held_at on
    unsigned char* buffer;  // sqlite3_malloc
    int capacity;
    // The next write at this offset is the page of a commit frame whose header went ahead alone.
    sqlite3_int64 commit_page_at;
    bool commit_header_held;  // the held bytes end with a commit frame's header
    // A second descriptor of the log, only to ask the kernel to start writing out what was sent
    // (-1: none); the range sent since it last asked.
    int writeback_fd;
    sqlite3_int64 unasked_from, unasked_to;
};

sqlite3_vfs* platform() noexcept { return sqlite3_vfs_find(nullptr); }
LogFile* log_of(sqlite3_file* f) noexcept { return reinterpret_cast<LogFile*>(f); }

// Before SQLite folds the log into the file it flushes the log, and that waits for the whole log
// to reach the disk: tens of MiB after a burst of writes, written out only then. Asking the kernel
// to start writing each few MiB as they are sent (without waiting for it) leaves that flush little
// to wait for. That the log is on the disk still rests on SQLite's flush alone.
constexpr sqlite3_int64 kWritebackStep = 2 << 20;

int send(LogFile* f, const void* data, int amount, sqlite3_int64 offset) noexcept {
    const int rc = f->real->pMethods->xWrite(f->real, data, amount, offset);
    if (rc != SQLITE_OK || f->writeback_fd < 0) return rc;
    if (f->unasked_to <= f->unasked_from) {
        f->unasked_from = offset;
        f->unasked_to = offset + amount;
    } else {
        f->unasked_from = std::min(f->unasked_from, offset);
        f->unasked_to = std::max(f->unasked_to, offset + amount);
    }
    if (f->unasked_to - f->unasked_from >= kWritebackStep) {
        // A failure changes nothing: SQLite's flush writes it all out anyway.
        (void)::sync_file_range(f->writeback_fd, f->unasked_from, f->unasked_to - f->unasked_from,
                                SYNC_FILE_RANGE_WRITE);
        f->unasked_to = f->unasked_from;
    }
    return rc;
}

int send_held(LogFile* f) noexcept {
    // A commit frame's header sent ahead of its page: the page goes straight through when it comes.
    if (f->commit_header_held) f->commit_page_at = f->held_at + f->held;
    f->commit_header_held = false;
    if (f->held == 0) return SQLITE_OK;
    const int n = f->held;
    f->held = 0;
    return send(f, f->buffer, n, f->held_at);
}

// A frame header whose "database size after commit" field is set ends a transaction.
bool is_commit_header(const void* data, int amount) noexcept {
    if (amount != kFrameHeader) return false;
    const auto* b = static_cast<const unsigned char*>(data);
    return (b[4] | b[5] | b[6] | b[7]) != 0;
}

// Adds the write to the held bytes (starting them when none are held); false when there is no room.
bool hold(LogFile* f, const void* data, int amount, sqlite3_int64 offset) noexcept {
    const int total = f->held + amount;
    if (total > kMaxHeld) return false;
    if (total > f->capacity) {
        void* grown = sqlite3_realloc(f->buffer, total);
        if (grown == nullptr) return false;
        f->buffer = static_cast<unsigned char*>(grown);
        f->capacity = total;
    }
    if (f->held == 0) f->held_at = offset;
    std::memcpy(f->buffer + f->held, data, static_cast<std::size_t>(amount));
    f->held = total;
    return true;
}

int write_through(LogFile* f, const void* data, int amount, sqlite3_int64 offset) noexcept {
    if (int rc = send_held(f); rc != SQLITE_OK) return rc;
    return send(f, data, amount, offset);
}

int log_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    LogFile* f = log_of(file);
    const bool adjacent = f->held != 0 && offset == f->held_at + f->held;
    if (f->commit_header_held) {
        // The commit frame's page: it goes with everything held, and then the commit is complete.
        if (adjacent && hold(f, data, amount, offset)) {
            f->commit_header_held = false;
            return send_held(f);
        }
        // No room for it: the header goes now, and the page straight after it.
        if (int rc = send_held(f); rc != SQLITE_OK) return rc;
    }
    if (f->commit_page_at == offset) {
        f->commit_page_at = -1;
        return write_through(f, data, amount, offset);
    }
    if (!adjacent || f->held + amount > kMaxHeld) {
        if (int rc = send_held(f); rc != SQLITE_OK) return rc;
    }
    if (is_commit_header(data, amount)) {
        if (f->held == 0) {
            // Nothing adjacent held: this may be the last write before the commit is published.
            if (int rc = send(f, data, amount, offset); rc != SQLITE_OK) return rc;
            f->commit_page_at = offset + amount;
            return SQLITE_OK;
        }
        if (!hold(f, data, amount, offset)) return write_through(f, data, amount, offset);
        f->commit_header_held = true;
        return SQLITE_OK;
    }
    if (!hold(f, data, amount, offset)) return write_through(f, data, amount, offset);
    return SQLITE_OK;
}

int log_close(sqlite3_file* file) {
    LogFile* f = log_of(file);
    const int sent = send_held(f);
    const int closed = f->real->pMethods->xClose(f->real);
    sqlite3_free(f->buffer);
    f->buffer = nullptr;
    if (f->writeback_fd >= 0) ::close(f->writeback_fd);
    f->writeback_fd = -1;
    return sent != SQLITE_OK ? sent : closed;
}

// Every other method: the held header goes first, then the platform's file does the rest.
#define QF_AFTER_HELD(call)                                  \
    LogFile* f = log_of(file);                               \
    if (int rc = send_held(f); rc != SQLITE_OK) return rc;   \
    return f->real->pMethods->call;

int log_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
    QF_AFTER_HELD(xRead(f->real, out, amount, offset))
}
int log_truncate(sqlite3_file* file, sqlite3_int64 size) { QF_AFTER_HELD(xTruncate(f->real, size)) }
int log_sync(sqlite3_file* file, int flags) { QF_AFTER_HELD(xSync(f->real, flags)) }
int log_size(sqlite3_file* file, sqlite3_int64* size) { QF_AFTER_HELD(xFileSize(f->real, size)) }
int log_lock(sqlite3_file* file, int level) { QF_AFTER_HELD(xLock(f->real, level)) }
int log_unlock(sqlite3_file* file, int level) { QF_AFTER_HELD(xUnlock(f->real, level)) }
int log_reserved(sqlite3_file* file, int* out) { QF_AFTER_HELD(xCheckReservedLock(f->real, out)) }
int log_control(sqlite3_file* file, int op, void* arg) { QF_AFTER_HELD(xFileControl(f->real, op, arg)) }
int log_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    QF_AFTER_HELD(xShmMap(f->real, region, size, extend, out))
}
int log_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    QF_AFTER_HELD(xShmLock(f->real, offset, n, flags))
}
int log_shm_unmap(sqlite3_file* file, int remove) { QF_AFTER_HELD(xShmUnmap(f->real, remove)) }
int log_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    QF_AFTER_HELD(xFetch(f->real, offset, amount, out))
}
int log_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* at) { QF_AFTER_HELD(xUnfetch(f->real, offset, at)) }
#undef QF_AFTER_HELD

int log_sector(sqlite3_file* file) { return log_of(file)->real->pMethods->xSectorSize(log_of(file)->real); }
int log_device(sqlite3_file* file) {
    return log_of(file)->real->pMethods->xDeviceCharacteristics(log_of(file)->real);
}
void log_barrier(sqlite3_file* file) {
    LogFile* f = log_of(file);
    (void)send_held(f);
    f->real->pMethods->xShmBarrier(f->real);
}

const sqlite3_io_methods kLogMethods = {
    3,          log_close,    log_read,   log_write,    log_truncate,   log_sync,    log_size,
    log_lock,   log_unlock,   log_reserved, log_control, log_sector,    log_device,  log_shm_map,
    log_shm_lock, log_barrier, log_shm_unmap, log_fetch, log_unfetch,
};

int open_file(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    sqlite3_vfs* real_vfs = static_cast<sqlite3_vfs*>(vfs->pAppData);
    if ((flags & SQLITE_OPEN_WAL) == 0) return real_vfs->xOpen(real_vfs, name, file, flags, out_flags);
    LogFile* f = new (file) LogFile{};
    f->commit_page_at = -1;
    f->writeback_fd = -1;
    f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<unsigned char*>(file) + sizeof(LogFile));
    const int rc = real_vfs->xOpen(real_vfs, name, f->real, flags, out_flags);
    // Without methods SQLite calls nothing on the file, close included.
    f->base.pMethods = (rc == SQLITE_OK && f->real->pMethods != nullptr) ? &kLogMethods : nullptr;
    if (rc != SQLITE_OK && f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
    if (rc == SQLITE_OK && f->base.pMethods != nullptr && name != nullptr)
        f->writeback_fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    return rc;
}

sqlite3_vfs* real_of(sqlite3_vfs* vfs) noexcept { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

sqlite3_vfs make_vfs(sqlite3_vfs* real) {
    sqlite3_vfs v{};
    v.iVersion = 3;
    v.szOsFile = static_cast<int>(sizeof(LogFile)) + real->szOsFile;
    v.mxPathname = real->mxPathname;
    v.zName = "qf-frame-writes";
    v.pAppData = real;
    v.xOpen = open_file;
    v.xDelete = [](sqlite3_vfs* s, const char* name, int sync) { return real_of(s)->xDelete(real_of(s), name, sync); };
    v.xAccess = [](sqlite3_vfs* s, const char* name, int flags, int* out) {
        return real_of(s)->xAccess(real_of(s), name, flags, out);
    };
    v.xFullPathname = [](sqlite3_vfs* s, const char* name, int n, char* out) {
        return real_of(s)->xFullPathname(real_of(s), name, n, out);
    };
    v.xDlOpen = [](sqlite3_vfs* s, const char* name) { return real_of(s)->xDlOpen(real_of(s), name); };
    v.xDlError = [](sqlite3_vfs* s, int n, char* out) { real_of(s)->xDlError(real_of(s), n, out); };
    v.xDlSym = [](sqlite3_vfs* s, void* h, const char* name) { return real_of(s)->xDlSym(real_of(s), h, name); };
    v.xDlClose = [](sqlite3_vfs* s, void* h) { real_of(s)->xDlClose(real_of(s), h); };
    v.xRandomness = [](sqlite3_vfs* s, int n, char* out) { return real_of(s)->xRandomness(real_of(s), n, out); };
    v.xSleep = [](sqlite3_vfs* s, int us) { return real_of(s)->xSleep(real_of(s), us); };
    v.xCurrentTime = [](sqlite3_vfs* s, double* out) { return real_of(s)->xCurrentTime(real_of(s), out); };
    v.xGetLastError = [](sqlite3_vfs* s, int n, char* out) { return real_of(s)->xGetLastError(real_of(s), n, out); };
    v.xCurrentTimeInt64 = [](sqlite3_vfs* s, sqlite3_int64* out) {
        return real_of(s)->xCurrentTimeInt64(real_of(s), out);
    };
    v.xSetSystemCall = [](sqlite3_vfs* s, const char* name, sqlite3_syscall_ptr p) {
        return real_of(s)->xSetSystemCall(real_of(s), name, p);
    };
    v.xGetSystemCall = [](sqlite3_vfs* s, const char* name) { return real_of(s)->xGetSystemCall(real_of(s), name); };
    v.xNextSystemCall = [](sqlite3_vfs* s, const char* name) { return real_of(s)->xNextSystemCall(real_of(s), name); };
    return v;
}

}  // namespace

const char* frame_writes_vfs() noexcept {
    static const char* name = []() -> const char* {
        sqlite3_vfs* real = platform();
        // Only a platform layer with every method this one forwards.
        if (real == nullptr || real->iVersion < 3) return nullptr;
        static sqlite3_vfs vfs = make_vfs(real);
        return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? vfs.zName : nullptr;
    }();
    return name;
}

}  // namespace qf::database
