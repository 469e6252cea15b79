#include "stream/NetRecordStream.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "log/Log.h"

std::atomic<int> NetRecordStream::timeout_interval{300};

NetRecordStream::NetRecordStream(std::unique_ptr<FileDesc> fd, xdr_op op) : fd_(std::move(fd)) {
    setTimeout(timeout_interval.load(std::memory_order_relaxed));
    createRecordXdr(this, FileRecvFrom, FileSend, op);
}

NetRecordStream::NetRecordStream(datum* buffer, xdr_op op) : memory_(buffer) {
    if (memory_ && memory_->size < 0) memory_->size = 0;
    if (memory_) memoryCap_ = static_cast<size_t>(memory_->size);
    createRecordXdr(this, MemoryRead, MemoryWrite, op);
}

NetRecordStream::~NetRecordStream() {
    // A memory buffer holds what was encoded even when the last record was
    // not ended by hand.
    if (memory_ && hasXdr() && encoding() && pendingOut()) endofrecord(TRUE);
    destroyXdr();
}

int NetRecordStream::get_fd() const {
    return fd_ ? fd_->fd() : -1;
}

void NetRecordStream::setTimeout(int seconds) {
    if (!fd_) return;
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
    peerLength_ = sizeof(peer_);
    return fd_->recvfrom(buffer, length, 0, reinterpret_cast<sockaddr*>(&peer_), &peerLength_);
}

int NetRecordStream::sendto(void* buffer, int length) {
    if (!fd_) return -1;
    return fd_->sendto(buffer, length, 0, reinterpret_cast<sockaddr*>(&peer_), peerLength_);
}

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
    int n = self->send(buffer, length);
    if (n == length) return n;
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
    int n = length < left ? length : left;
    memcpy(buffer, m->data + self->memoryPos_, static_cast<size_t>(n));
    self->memoryPos_ += n;
    return n;
}

int NetRecordStream::MemoryWrite(void* data, void* buffer, int length) {
    auto* self = static_cast<NetRecordStream*>(data);
    datum* m = self->memory_;
    if (!m || length < 0 || m->size > INT_MAX - length) return -1;
    size_t need = static_cast<size_t>(m->size) + static_cast<size_t>(length);
    if (need > self->memoryCap_ || !m->data) {
        size_t cap = self->memoryCap_ < 256 ? 256 : self->memoryCap_;
        while (cap < need) cap *= 2;
        char* grown = static_cast<char*>(realloc(m->data, cap));
        if (!grown) return -1;
        m->data = grown;
        self->memoryCap_ = cap;
    }
    memcpy(m->data + m->size, buffer, static_cast<size_t>(length));
    m->size += length;
    return length;
}
