/*
 * Publishes a configuration as a directory of byte buffers in a System V shared memory segment and
 * copies it out again for readers. A publisher calls lock() and attachShm(), then
 * updateConfigSourceData(), writeBuffer() for each further buffer and finish(), and has to set the
 * published mode, without which read() refuses. The generation count in the header is odd during
 * writing; read() keeps its copies only if the count was even and has not moved meanwhile. Readers
 * also check that the segment and its semaphore set belong to root or the daemons' user.
 */
#include "config/QwShmConfig.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "log/Log.h"

namespace {

constexpr char kMagic[8] = {'Q', 'W', 'C', 'F', 'G', 'S', 'E', 'G'};
constexpr uint32_t kVersion = 1;
constexpr size_t kInitialBytes = 64 * 1024;
// A configuration segment holds no more than this.
constexpr size_t kMaxBytes = 256u << 20;
constexpr int kReadTries = 20;

std::string errnoText(const char* what, int key) {
    char buf[160];
    snprintf(buf, sizeof buf, "%s (key 0x%08x): %s", what, static_cast<unsigned>(key),
             strerror(errno));
    return buf;
}

bool fail(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

size_t align8(size_t n) {
    return (n + 7) & ~size_t(7);
}

// semctl's fourth argument, which the caller defines.
union semun_arg {
    int val;
    semid_ds* buf;
    unsigned short* array;
};

}  // namespace

// The start of the segment, shared by processes that may attach it at different addresses, so
// entries hold offsets from the start and no pointers. A change of this layout needs a new
// kVersion, which verifyShm() compares.
struct QwShmConfig::Header {
    char magic[8];
    uint32_t version;
    uint32_t entryCount;
    uint64_t generation;  // odd while the segment is written
    uint64_t usedBytes;   // header included
    struct Entry {
        int32_t kind;
        uint32_t pad;
        uint64_t offset;
        uint64_t length;
    } entries[kMaxEntries];
};

// ---------------------------------------------------------------- source data

ConfigSourceData::File ConfigSourceData::statusOf(const std::string& path) {
    File f;
    f.path = path;
    struct stat sb;
    if (::stat(path.c_str(), &sb) == 0) {
        // Nanoseconds, so two writes within one second can still differ: 5 s and 250 ns give
        // 5000000250. ConfigFileStatus::mtime counts seconds and cannot be compared with it.
        f.mtime = static_cast<int64_t>(sb.st_mtim.tv_sec) * 1000000000 + sb.st_mtim.tv_nsec;
        f.size = static_cast<int64_t>(sb.st_size);
    }
    return f;
}

bool ConfigSourceData::isUpToDate() const {
    if (files.empty()) return false;
    for (const File& f : files) {
        File now = statusOf(f.path);
        if (now.mtime != f.mtime || now.size != f.size) return false;
    }
    return true;
}

// Writes the fields in the order decode() reads them; the two must change together. On failure the
// encoded bytes are freed here, on success out takes them over.
bool ConfigSourceData::encode(config_buffer::Buffer& out) const {
    out.reset();
    datum d;
    bool ok;
    {
        QwStream s(&d, XDR_ENCODE);
        int src = source;
        std::string c = configFile, a = adminFile;
        int n = static_cast<int>(files.size());
        ok = s.route(src) && s.route(c) && s.route(a) && s.routeCount(n);
        for (int i = 0; ok && i < n; ++i) {
            File f = files[i];
            ok = s.route(f.path) && s.route(f.mtime) && s.route(f.size);
        }
        std::string change = databaseChange;
        ok = ok && s.route(change) && s.endofrecord(TRUE);
    }
    if (!ok) {
        free(d.data);
        return false;
    }
    out.data() = d;
    return true;
}

// Fills the members as it goes, so after false they may be half new; read() passes in a fresh
// object.
bool ConfigSourceData::decode(const char* bytes, int size) {
    if (bytes == nullptr || size <= 0) return false;
    datum d;
    d.data = const_cast<char*>(bytes);
    d.size = size;
    QwStream s(&d, XDR_DECODE);
    int n = 0;
    if (!(s.route(source) && s.route(configFile) && s.route(adminFile) && s.routeCount(n, 64)))
        return false;
    files.assign(n, File());
    for (File& f : files)
        if (!(s.route(f.path) && s.route(f.mtime) && s.route(f.size))) return false;
    return s.route(databaseChange) != 0;
}

// ---------------------------------------------------------------- the segment

QwShmConfig::QwShmConfig(int key, AttachType type, uid_t daemonsUser)
    : key_(key), type_(type), daemonsUser_(daemonsUser) {}

// Gives up the attachment and the lock but removes neither the segment nor the semaphore set,
// which outlive the process.
QwShmConfig::~QwShmConfig() {
    detachShm();
    unlock();
}

// Only the low byte of counter matters: 1 gives 0x5157cf01, and so does 257.
int QwShmConfig::generateShmKey(int counter) {
    // "QW" and the configuration's own byte, then the counter.
    return static_cast<int>(0x5157cf00u | static_cast<unsigned>(counter & 0xff));
}

// Owner and creator must both pass: the owner can be changed with IPC_SET, while the creator
// cannot and keeps the right to alter the object. A refusal also sets foreign_.
bool QwShmConfig::trusts(uid_t owner, uid_t creator, const char* what, std::string* why) const {
    auto ours = [this](uid_t u) { return u == 0 || u == daemonsUser_; };
    if (ours(owner) && ours(creator)) return true;
    foreign_ = true;
    char buf[200];
    snprintf(buf, sizeof buf,
             "the %s of key 0x%08x is owned by uid %u and was made by uid %u, not by root or the "
             "daemons' user",
             what, static_cast<unsigned>(key_), static_cast<unsigned>(owner),
             static_cast<unsigned>(creator));
    return fail(why, buf);
}

bool QwShmConfig::lock(std::string* why) {
    if (locked_) return true;
    madeSem_ = false;
    if (type_ == PUBLISH) {
        // IPC_EXCL tells whether this call made the set: only then is the ownership test skipped
        // and removeMadeSemaphore() allowed to remove it.
        semId_ = ::semget(key_, 1, IPC_CREAT | IPC_EXCL | 0644);
        if (semId_ >= 0) madeSem_ = true;
        else if (errno == EEXIST) semId_ = ::semget(key_, 1, 0);
    } else {
        semId_ = ::semget(key_, 1, 0);
    }
    if (semId_ < 0) {
        // Success without a lock: locked_ stays false, so unlock() has nothing to undo.
        if (type_ == REMOVE && (errno == ENOENT)) return true;  // a segment without a lock
        return fail(why, errnoText("the segment's semaphore set cannot be had", key_));
    }
    if (!madeSem_) {
        // Somebody else's set would hold us as long as it liked: never wait on one.
        semid_ds ds{};
        semun_arg arg;
        arg.buf = &ds;
        if (::semctl(semId_, 0, IPC_STAT, arg) != 0) {
            semId_ = -1;
            return fail(why, errnoText("the segment's semaphore set cannot be read", key_));
        }
        if (!trusts(ds.sem_perm.uid, ds.sem_perm.cuid, "semaphore set", why)) {
            semId_ = -1;
            return false;
        }
    }
    // Both operations happen as one: wait for 0, then raise to 1, so two processes cannot both get
    // through. SEM_UNDO lets the kernel take the 1 back if the holder dies.
    sembuf ops[2] = {{0, 0, 0}, {0, 1, SEM_UNDO}};
    timespec limit{30, 0};
    while (::semtimedop(semId_, ops, 2, &limit) != 0) {
        if (errno == EINTR) continue;
        return fail(why, errnoText("the segment's semaphore cannot be locked", key_));
    }
    locked_ = true;
    return true;
}

void QwShmConfig::removeMadeSemaphore() {
    if (!madeSem_ || semId_ < 0) return;
    unlock();
    ::semctl(semId_, 0, IPC_RMID);
    semId_ = -1;
    madeSem_ = false;
}

void QwShmConfig::unlock() {
    if (!locked_) return;
    // Brings the 1 back to 0, which lets waiters go on. SEM_UNDO here cancels the adjustment
    // recorded by lock(), which would otherwise lower the semaphore again at exit.
    sembuf op{0, -1, static_cast<short>(SEM_UNDO | IPC_NOWAIT)};
    ::semop(semId_, &op, 1);
    locked_ = false;
}

bool QwShmConfig::create(size_t bytes, std::string* why) {
    shmId_ = ::shmget(key_, bytes, IPC_CREAT | IPC_EXCL | kUnpublishedMode);
    if (shmId_ < 0) return fail(why, errnoText("the segment cannot be made", key_));
    void* p = ::shmat(shmId_, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        ::shmctl(shmId_, IPC_RMID, nullptr);
        shmId_ = -1;
        return fail(why, errnoText("the new segment cannot be attached", key_));
    }
    base_ = p;
    size_ = bytes;
    // Marked as ours (and being written) from the start, so that an empty
    // segment is never told from somebody else's by its zeros.
    Header* h = header();
    memcpy(h->magic, kMagic, sizeof kMagic);
    h->version = kVersion;
    __atomic_store_n(&h->generation, 1, __ATOMIC_RELEASE);
    h->usedBytes = sizeof(Header);
    return true;
}

bool QwShmConfig::attachShm(std::string* why) {
    if (base_) return true;
    shmId_ = ::shmget(key_, 0, 0);
    if (shmId_ < 0) {
        if (errno == ENOENT && type_ == PUBLISH) return create(kInitialBytes, why);
        return fail(why, errnoText("there is no configuration segment", key_));
    }
    shmid_ds ds{};
    if (::shmctl(shmId_, IPC_STAT, &ds) != 0)
        return fail(why, errnoText("the segment's status cannot be read", key_));
    void* p = ::shmat(shmId_, nullptr, type_ == PUBLISH ? 0 : SHM_RDONLY);
    if (p == reinterpret_cast<void*>(-1))
        return fail(why, errnoText("the segment cannot be attached", key_));
    base_ = p;
    size_ = ds.shm_segsz;
    return true;
}

// shmId_ is kept, so the mode and status calls can still be used after detaching.
void QwShmConfig::detachShm() {
    if (base_) ::shmdt(base_);
    base_ = nullptr;
    size_ = 0;
}

bool QwShmConfig::verifyShm(std::string* why) const {
    if (!base_ || size_ < sizeof(Header)) return fail(why, "the segment is too small to be ours");
    shmid_ds ds{};
    if (::shmctl(shmId_, IPC_STAT, &ds) != 0)
        return fail(why, errnoText("the segment's status cannot be read", key_));
    // The kernel's record of the owner is tested before the header, whose bytes could come from
    // anybody allowed to write to the segment.
    if (!trusts(ds.shm_perm.uid, ds.shm_perm.cuid, "segment", why)) return false;
    const Header* h = header();
    if (memcmp(h->magic, kMagic, sizeof kMagic) != 0 || h->version != kVersion) {
        foreign_ = true;
        return fail(why, "the segment is no configuration segment of this system");
    }
    return true;
}

int QwShmConfig::getShmPerm() const {
    if (shmId_ < 0) return -1;
    shmid_ds ds{};
    if (::shmctl(shmId_, IPC_STAT, &ds) != 0) return -1;
    return static_cast<int>(ds.shm_perm.mode & 0777);
}

uint64_t QwShmConfig::generation() const {
    return base_ ? __atomic_load_n(&header()->generation, __ATOMIC_ACQUIRE) : 0;
}

int QwShmConfig::attachCount() const {
    if (shmId_ < 0) return -1;
    shmid_ds ds{};
    if (::shmctl(shmId_, IPC_STAT, &ds) != 0) return -1;
    return static_cast<int>(ds.shm_nattch);
}

bool QwShmConfig::setShmMode(int mode) {
    if (shmId_ < 0) return false;
    // IPC_SET writes owner and group as well as the mode, so the current values are fetched first
    // and handed back unchanged.
    shmid_ds ds{};
    if (::shmctl(shmId_, IPC_STAT, &ds) != 0) return false;
    ds.shm_perm.mode = (ds.shm_perm.mode & ~0777u) | (static_cast<unsigned>(mode) & 0777u);
    return ::shmctl(shmId_, IPC_SET, &ds) == 0;
}

bool QwShmConfig::updateConfigSourceData(const config_buffer::Buffer& source, size_t bufferBytes,
                                         std::string* why) {
    if (!base_ || type_ != PUBLISH) return fail(why, "the segment is not attached for writing");
    // Each buffer may lose up to 7 bytes to alignment, hence 8 spare bytes for each possible
    // entry.
    size_t need = sizeof(Header) + align8(source.size()) + bufferBytes + 8 * kMaxEntries;
    if (need > kMaxBytes) return fail(why, "the configuration is too large for the segment");
    // Closed to new readers before the contents change; finish() does not reopen it.
    setShmMode(kUnpublishedMode);
    if (need > size_) {
        // Readers that hold the old segment keep it until they detach.
        int old = shmId_;
        // The old segment must be removed before create(), whose IPC_EXCL would otherwise find the
        // key in use.
        detachShm();
        ::shmctl(old, IPC_RMID, nullptr);
        shmId_ = -1;
        // A quarter more than needed, rounded up to a multiple of 4096, leaves room to grow: a
        // need of 100000 gives 125000, then 126976.
        size_t bytes = need + need / 4;
        bytes = (bytes + 4095) & ~size_t(4095);
        if (!create(bytes, why)) return false;
    }
    Header* h = header();
    // Leaves the count odd from either start: 4 becomes 5, while 1, from create() or a writer that
    // never finished, becomes 2 and then 3.
    __atomic_fetch_add(&h->generation, 1, __ATOMIC_ACQ_REL);
    if ((__atomic_load_n(&h->generation, __ATOMIC_ACQUIRE) & 1) == 0)
        __atomic_fetch_add(&h->generation, 1, __ATOMIC_ACQ_REL);
    memcpy(h->magic, kMagic, sizeof kMagic);
    h->version = kVersion;
    h->entryCount = 0;
    // A nonzero cursor_ means that writing is open; writeBuffer() and finish() do nothing without
    // it.
    cursor_ = sizeof(Header);
    h->usedBytes = cursor_;
    return writeBuffer(source, kSourceDataKind, why);
}

bool QwShmConfig::writeBuffer(const config_buffer::Buffer& buffer, int kind, std::string* why) {
    Header* h = header();
    if (!h || cursor_ == 0) return fail(why, "the segment is not being written");
    if (h->entryCount >= kMaxEntries) return fail(why, "the segment holds no more buffers");
    size_t len = static_cast<size_t>(buffer.size() < 0 ? 0 : buffer.size());
    if (cursor_ + len > size_) return fail(why, "the buffer does not fit the segment");
    char* base = static_cast<char*>(base_);
    if (len) memcpy(base + cursor_, buffer.bytes(), len);
    Header::Entry& e = h->entries[h->entryCount];
    e.kind = kind;
    e.pad = 0;
    e.offset = cursor_;
    e.length = len;
    h->entryCount++;
    // The entry keeps the true length and only the next offset is rounded: 13 bytes at 4096 are
    // recorded as 13, and the cursor goes to 4112.
    cursor_ = align8(cursor_ + len);
    h->usedBytes = cursor_;
    return true;
}

void QwShmConfig::finish() {
    Header* h = header();
    if (!h || cursor_ == 0) return;
    // Makes the count even. The cursor is cleared with it, so a second call does nothing instead
    // of making the count odd again.
    __atomic_fetch_add(&h->generation, 1, __ATOMIC_ACQ_REL);
    cursor_ = 0;
}

bool QwShmConfig::read(Copy& out, std::string* why) {
    if (!base_) return fail(why, "the segment is not attached");
    if (!verifyShm(why)) return false;
    if (getShmPerm() != kPublishedMode) return fail(why, "the segment is not published");
    // The writer reads under its own lock; a reader waits until it is free,
    // but only on a set of root or the daemons' user: a reader never waits
    // on one that anybody else can hold.
    int sem = locked_ ? -1 : ::semget(key_, 1, 0);
    if (sem >= 0) {
        semid_ds ds{};
        semun_arg arg;
        arg.buf = &ds;
        if (::semctl(sem, 0, IPC_STAT, arg) != 0)
            return fail(why, errnoText("the segment's semaphore set cannot be read", key_));
        if (!trusts(ds.sem_perm.uid, ds.sem_perm.cuid, "semaphore set", why)) return false;
    }
    const Header* h = header();
    for (int attempt = 0; attempt < kReadTries; ++attempt) {
        if (sem >= 0) {
            // Waits for 0 without taking the semaphore, so readers do not block each other. A
            // timeout is no error: the generation decides below.
            sembuf wait{0, 0, 0};
            timespec limit{5, 0};
            while (::semtimedop(sem, &wait, 1, &limit) != 0 && errno == EINTR) {
            }
        }
        uint64_t gen = __atomic_load_n(&h->generation, __ATOMIC_ACQUIRE);
        if (gen & 1) continue;
        uint32_t n = h->entryCount;
        uint64_t used = h->usedBytes;
        if (n > kMaxEntries || used > size_) return fail(why, "the segment's directory is broken");
        out.buffers.clear();
        bool sound = true;
        std::string source;
        const char* base = static_cast<const char*>(base_);
        for (uint32_t i = 0; i < n && sound; ++i) {
            Header::Entry e = h->entries[i];
            // Subtracting, once offset is known to be at most used, avoids the wrap that offset +
            // length could suffer. With used 4112 and offset 4096, length 13 passes and 17 fails.
            if (e.offset < sizeof(Header) || e.offset > used || e.length > used - e.offset) {
                sound = false;
                break;
            }
            std::string bytes(base + e.offset, base + e.offset + e.length);
            if (e.kind == kSourceDataKind)
                source = std::move(bytes);
            else
                out.buffers.emplace_back(e.kind, std::move(bytes));
        }
        // The fence keeps the copying ahead of the second load of the count. A changed count means
        // that a writer came in between, so the copies and the verdict in sound are dropped and
        // the next attempt starts over.
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(&h->generation, __ATOMIC_ACQUIRE) != gen) continue;
        if (!sound) return fail(why, "the segment's directory is broken");
        // Tested again because publication may have been withdrawn during the copying.
        if (getShmPerm() != kPublishedMode) return fail(why, "the segment is not published");
        out.source = ConfigSourceData();
        if (!out.source.decode(source.data(), static_cast<int>(source.size())))
            return fail(why, "the segment's source data cannot be read");
        return true;
    }
    return fail(why, "the segment was being written while it was read");
}
