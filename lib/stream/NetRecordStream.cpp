/*
 * Moves records between the XDR record layer and either a descriptor or a malloc() buffer, through
 * static transfer functions that get the stream back as their data pointer. On a descriptor,
 * one-shot steps surround those transfers: outgoing bytes can gather in held_ until a sealer has
 * made what goes before them, and a read can first take one raw record off the descriptor and have
 * it checked. beforeRead joins the two, so a request goes out before its answer is awaited. A
 * receiving stream instead sends a preface ahead of its first own bytes. When one of these steps
 * fails, failed_ is set and never cleared, and the record layer's descriptor transfers then
 * refuse.
 */
#include "stream/NetRecordStream.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "log/Log.h"

std::atomic<int> NetRecordStream::timeout_interval{300};

NetRecordStream::NetRecordStream(std::unique_ptr<FileDesc> fd, xdr_op op) : fd_(std::move(fd)) {
    // Read once here: a later change of timeout_interval reaches only streams made after it.
    setTimeout(timeout_interval.load(std::memory_order_relaxed));
    createRecordXdr(this, FileRecvFrom, FileSend, op);
}

// Encoding appends behind the bytes already there. The block is taken to be exactly size bytes
// long, so the first write that adds bytes reallocates it.
NetRecordStream::NetRecordStream(datum* buffer, xdr_op op) : memory_(buffer) {
    if (memory_ && memory_->size < 0) memory_->size = 0;
    if (memory_) memoryCap_ = static_cast<size_t>(memory_->size);
    createRecordXdr(this, MemoryRead, MemoryWrite, op);
}

// The sealer may still run here, so whatever it captured must live at least as long as the stream.
NetRecordStream::~NetRecordStream() {
    // A memory buffer holds what was encoded even when the last record was
    // not ended by hand.
    if (memory_ && hasXdr() && encoding() && pendingOut()) endofrecord(TRUE);
    // A request that no read completed (a report) goes now.
    if (sealer_) finishRequest(nullptr);
    // Done while the members used by the transfer functions still exist; the base destructor's own
    // call then finds no handle and returns.
    destroyXdr();
}

// Drops anything still held for an earlier sealer. Bytes that already went through FileSend are
// not part of the request the new sealer sees.
void NetRecordStream::holdRequest(RequestSealer sealer) {
    sealer_ = std::move(sealer);
    held_.clear();
}

// Empty input succeeds without touching sentAny_ or sendCount_. The descriptor's send answers the
// full length or -1, so any other count is a failure.
bool NetRecordStream::sendAll(const std::string& bytes) {
    if (bytes.empty()) return true;
    if (bytes.size() > static_cast<size_t>(INT_MAX)) return false;
    const int n = send(const_cast<char*>(bytes.data()), static_cast<int>(bytes.size()));
    if (n != static_cast<int>(bytes.size())) return false;
    sentAny_ = true;
    ++sendCount_;
    return true;
}

// Goes past the record layer's buffer: values routed but not yet ended as a record would follow
// these bytes, so end the record first.
bool NetRecordStream::writeRaw(const std::string& bytes) {
    if (failed_) return false;
    if (sealer_) {
        held_ += bytes;
        return true;
    }
    if (preface_ && !sendPreface(nullptr)) return false;
    return sendAll(bytes);
}

bool NetRecordStream::finishRequest(std::string* why) {
    if (!sealer_) return !failed_;
    // Taken out of the member before it runs, so it runs once and nothing sent afterwards is held.
    // The assignment of null is needed because a moved-from std::function has no guaranteed state.
    RequestSealer sealer = std::move(sealer_);
    sealer_ = nullptr;
    std::string request = std::move(held_);
    held_.clear();
    std::string before, reason;
    if (!sealer(request, before, &reason)) {
        failed_ = true;
        dprintfx(dbg::ALWAYS, "NetStream: the request cannot be sent, fd = %d: %s.\n", get_fd(),
                 reason.c_str());
        if (why) *why = reason;
        return false;
    }
    // The sealer's bytes must reach the peer first. If both parts are non-empty, sendCount_ rises
    // by two.
    if (!sendAll(before) || !sendAll(request)) {
        failed_ = true;
        if (why) *why = std::string("cannot send the request: ") + strerror(errno);
        return false;
    }
    return true;
}

// Runs at the next beforeRead on whatever comes off the descriptor then, so set it before the
// record layer has buffered any of the answer.
void NetRecordStream::expectAnswerProof(AnswerCheck check) {
    answerCheck_ = std::move(check);
}

void NetRecordStream::setPreface(Preface preface) {
    preface_ = std::move(preface);
}

bool NetRecordStream::sendPreface(std::string* why) {
    if (!preface_) return !failed_;
    Preface preface = std::move(preface_);
    preface_ = nullptr;
    std::string bytes, reason;
    if (!preface(bytes, &reason) || !sendAll(bytes)) {
        failed_ = true;
        if (reason.empty()) reason = strerror(errno);
        dprintfx(dbg::ALWAYS, "NetStream: the answer's proof cannot be sent, fd = %d: %s.\n",
                 get_fd(), reason.c_str());
        if (why) *why = reason;
        return false;
    }
    return true;
}

int NetRecordStream::readForProof(void* buffer, int length) {
    return read(buffer, length);
}

// Parses the record marks itself and asks for no byte beyond the record. The record layer reads
// ahead into its own buffer; here the bytes after the proof stay in the descriptor for it.
NetStream::IoEnd NetRecordStream::readRecordRaw(std::string& out, std::string* why) {
    // A proof is a credential: a few hundred bytes.
    constexpr size_t kMaxProof = 64 * 1024;
    IoEnd end = IoEnd::None;
    // A read may deliver less than asked, so this loops until n bytes are in; on failure, end
    // tells how the reading stopped.
    auto readExactly = [this, &end](char* p, size_t n) {
        while (n > 0) {
            // Cleared so that an old ETIMEDOUT cannot make another failure look like a time-out.
            errno = 0;
            const int got = readForProof(p, static_cast<int>(n));
            if (got <= 0) {
                end = got == 0 ? IoEnd::Eof : errno == ETIMEDOUT ? IoEnd::Timeout : IoEnd::Error;
                return false;
            }
            p += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    };
    out.clear();
    for (;;) {
        unsigned char mark[4];
        if (!readExactly(reinterpret_cast<char*>(mark), 4)) {
            // Nothing came: no answer, as a read of it would have said.
            if (out.empty()) return end;
            if (why) *why = "the connection ended in the answer's proof";
            return IoEnd::Error;
        }
        // The mark is big-endian: the top bit flags the last fragment, the other 31 bits give its
        // length. Bytes 80 00 01 2C mean a last fragment of 300 bytes.
        const uint32_t word = (uint32_t{mark[0]} << 24) | (uint32_t{mark[1]} << 16) |
                              (uint32_t{mark[2]} << 8) | uint32_t{mark[3]};
        const size_t length = word & 0x7fffffffu;
        // Checked before the resize, so an announced length alone reserves no memory. The limit
        // covers all fragments together: 60000 bytes held plus a fragment of 6000 is over 65536
        // and refused.
        if (out.size() + length > kMaxProof) {
            if (why) *why = "the answer does not begin with a proof of who sends it";
            return IoEnd::Error;
        }
        const size_t at = out.size();
        out.resize(at + length);
        if (!readExactly(out.data() + at, length)) {
            if (why) *why = "the connection ended in the answer's proof";
            return IoEnd::Error;
        }
        if (word & 0x80000000u) return IoEnd::None;
    }
}

NetStream::IoEnd NetRecordStream::beforeRead() {
    if (failed_) return IoEnd::Error;
    // The peer can only answer a request it has received, so the held bytes go before any wait for
    // input.
    if (sealer_ && !finishRequest(nullptr)) return IoEnd::Error;
    if (!answerCheck_) return IoEnd::None;
    AnswerCheck check = std::move(answerCheck_);
    answerCheck_ = nullptr;
    std::string record, why;
    IoEnd end = readRecordRaw(record, &why);
    if (end == IoEnd::None && !check(record, &why)) end = IoEnd::Error;
    if (end == IoEnd::None) return end;
    // Even a time-out is final here: part of the proof may be consumed, and a new read would start
    // in the middle of it. This call reports the real cause, later ones answer Error.
    failed_ = true;
    if (!why.empty())
        dprintfx(dbg::ALWAYS, "NetStream: the answer is refused, fd = %d: %s.\n", get_fd(),
                 why.c_str());
    return end;
}

int NetRecordStream::get_fd() const {
    return fd_ ? fd_->fd() : -1;
}

void NetRecordStream::setTimeout(int seconds) {
    if (!fd_) return;
    // Multiplied as long long, since 3000000 seconds make 3000000000 ms, more than an int holds;
    // such values are cut to INT_MAX.
    long long ms = seconds > 0 ? static_cast<long long>(seconds) * 1000 : 0;
    fd_->setTimeout(ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
}

int NetRecordStream::read(void* buffer, int length) {
    return fd_ ? fd_->read(buffer, length) : -1;
}

int NetRecordStream::write(void* buffer, int length) {
    return fd_ ? fd_->write(buffer, length) : -1;
}

int NetRecordStream::send(void* buffer, int length) {
    return fd_ ? fd_->send(buffer, length, 0) : -1;
}

int NetRecordStream::recvfrom(void* buffer, int length) {
    if (!fd_) return -1;
    // recvfrom takes the room available and leaves the sender's length, so it is reset each time.
    // The stored address is where the next sendto goes.
    peerLength_ = sizeof(peer_);
    return fd_->recvfrom(buffer, length, 0, reinterpret_cast<sockaddr*>(&peer_), &peerLength_);
}

int NetRecordStream::sendto(void* buffer, int length) {
    if (!fd_) return -1;
    return fd_->sendto(buffer, length, 0, reinterpret_cast<sockaddr*>(&peer_), peerLength_);
}

// A null or oversized address only sets the length to 0; the old bytes stay in peer_, so read them
// only together with the length.
void NetRecordStream::setPeerAddress(const sockaddr* address, socklen_t length) {
    if (!address || length > sizeof(peer_)) {
        peerLength_ = 0;
        return;
    }
    memcpy(&peer_, address, length);
    peerLength_ = length;
}

int NetRecordStream::FileRecvFrom(void* data, void* buffer, int length) {
    auto* self = static_cast<NetRecordStream*>(data);
    // The reason is noted before the -1, because the record layer passes on only failure and
    // NetStream::done needs the cause for its log line.
    if (const IoEnd end = self->beforeRead(); end != IoEnd::None) {
        self->noteRead(end, end == IoEnd::Timeout ? ETIMEDOUT : end == IoEnd::Error ? EPROTO : 0);
        return -1;
    }
    errno = 0;
    int n = self->read(buffer, length);
    if (n >= 1) return n;
    if (n == 0)
        self->noteRead(IoEnd::Eof, 0);
    else
        self->noteRead(errno == ETIMEDOUT ? IoEnd::Timeout : IoEnd::Error, errno);
    return -1;
}

int NetRecordStream::FileSend(void* data, void* buffer, int length) {
    auto* self = static_cast<NetRecordStream*>(data);
    if (self->failed_) return -1;
    // Answers the full length although nothing was sent, so the record layer carries on as after a
    // real send.
    if (self->sealer_) {
        self->held_.append(static_cast<const char*>(buffer), static_cast<size_t>(length));
        return length;
    }
    if (self->preface_ && !self->sendPreface(nullptr)) return -1;
    int n = self->send(buffer, length);
    if (n == length) {
        self->sentAny_ = true;
        ++self->sendCount_;
        return n;
    }
    // Saved first, as the calls made for the log line may change errno.
    int err = errno;
    dprintfx(dbg::ERROR, "NetStream: cannot send %d bytes, fd = %d: %s.\n", length, self->get_fd(),
             err == ETIMEDOUT ? "timed out" : strerror(err));
    return -1;
}

int NetRecordStream::MemoryRead(void* data, void* buffer, int length) {
    auto* self = static_cast<NetRecordStream*>(data);
    datum* m = self->memory_;
    int left = m && m->data ? m->size - self->memoryPos_ : 0;
    if (left <= 0 || length <= 0) {
        self->noteRead(IoEnd::Eof, 0);
        return -1;
    }
    // A short count is fine, as the record layer asks again: with size 100 and position 96, a
    // request for 4000 gets 4 bytes and the next one Eof.
    int n = length < left ? length : left;
    memcpy(buffer, m->data + self->memoryPos_, static_cast<size_t>(n));
    self->memoryPos_ += n;
    return n;
}

int NetRecordStream::MemoryWrite(void* data, void* buffer, int length) {
    auto* self = static_cast<NetRecordStream*>(data);
    datum* m = self->memory_;
    // Compared by subtraction, because size plus length could overflow an int.
    if (!m || length < 0 || m->size > INT_MAX - length) return -1;
    size_t need = static_cast<size_t>(m->size) + static_cast<size_t>(length);
    if (need > self->memoryCap_ || !m->data) {
        // Capacity doubles from at least 256: a first write of 300 bytes gives 512, and a capacity
        // of 1000 that needs 1300 becomes 2000.
        size_t cap = self->memoryCap_ < 256 ? 256 : self->memoryCap_;
        while (cap < need) cap *= 2;
        // Kept apart from m->data, so that on failure the old block is still reachable for its
        // holder. On success the block may have moved: do not keep a copy of the pointer across
        // writes.
        char* grown = static_cast<char*>(realloc(m->data, cap));
        if (!grown) return -1;
        m->data = grown;
        self->memoryCap_ = cap;
    }
    memcpy(m->data + m->size, buffer, static_cast<size_t>(length));
    m->size += length;
    return length;
}
