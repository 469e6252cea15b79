#include "trans/ConversationStream.h"

#include <poll.h>

#include <cerrno>
#include <chrono>

#include "thread/Thread.h"

ConversationStream::ConversationStream(std::unique_ptr<FileDesc> fd, xdr_op op)
    : QwStream(std::move(fd), op) {
    // The same record layer, with a receive that waits without holding locks.
    createRecordXdr(static_cast<NetRecordStream*>(this), receive, FileSend, op);
}

ConversationStream::~ConversationStream() = default;

int ConversationStream::waitReadable() {
    FileDesc* fd = fileDesc();
    if (!fd || !fd->isOpen()) return 1;  // let the read report it
    pollfd p{fd->fd(), POLLIN, 0};
    int rc = ::poll(&p, 1, 0);
    if (rc != 0) return rc > 0 ? 1 : (errno == EINTR ? 1 : -1);
    int timeout = fd->timeout();
    // Socket time-outs run by the system's clock, as the descriptor's own do.
    using Steady = std::chrono::steady_clock;
    auto deadline = Steady::now() + std::chrono::milliseconds(timeout);
    BlockingSection blocked("int ConversationStream::receive(void*, void*, int)");
    for (;;) {
        int wait = -1;
        if (timeout > 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now())
                    .count();
            if (left <= 0) return 0;
            wait = left > 1000000 ? 1000000 : static_cast<int>(left);
        }
        p.revents = 0;
        rc = ::poll(&p, 1, wait);
        if (rc > 0) return 1;
        if (rc < 0 && errno != EINTR) return -1;
    }
}

int ConversationStream::receive(void* data, void* buffer, int length) {
    auto* self = static_cast<ConversationStream*>(static_cast<NetRecordStream*>(data));
    int ready = self->waitReadable();
    if (ready == 0) {
        self->noteRead(IoEnd::Timeout, ETIMEDOUT);
        return -1;
    }
    if (ready < 0) {
        self->noteRead(IoEnd::Error, errno);
        return -1;
    }
    return FileRecvFrom(data, buffer, length);
}
