/*
 * Supplies the record layer with bytes through receive, which hands out what is kept in received_
 * first and then reads the connection after waiting in poll. The time spent waiting adds up in
 * recordWaited_ until skiprecord clears it, so a deadline covers a record and not a single read.
 * On the sealed path, readSealedRequest collects the request and keepFirst puts it back for
 * receive to serve. Bytes read from the connection are reported to the budget once countInBudget
 * was called, and follow tracks record marks when exact_ is set.
 */
#include "trans/ConversationStream.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "log/Log.h"
#include "thread/Thread.h"
#include "trans/ConversationBudget.h"

namespace {
using Steady = std::chrono::steady_clock;

int64_t steadyMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now().time_since_epoch())
        .count();
}
}  // namespace

ConversationStream::ConversationStream(std::unique_ptr<FileDesc> fd, xdr_op op)
    : QwStream(std::move(fd), op) {
    // The same record layer, with a receive that waits without holding locks.
    createRecordXdr(static_cast<NetRecordStream*>(this), receive, FileSend, op);
}

ConversationStream::ConversationStream(std::unique_ptr<FileDesc> fd, xdr_op op,
                                       std::string received)
    : ConversationStream(std::move(fd), op) {
    received_ = std::move(received);
}

ConversationStream::~ConversationStream() {
    // Before the descriptor closes: the budget may shut it until then.
    if (counted_) ConversationBudget::leave(this);
}

void ConversationStream::countInBudget(const std::string& peer) {
    peer_ = peer;
    // A second call only renames the peer; entering and counting the kept bytes happen once.
    if (counted_) return;
    counted_ = true;
    // Entering has to come first, since the budget ignores bytes of a stream it does not know.
    ConversationBudget::enter(this);
    // What was read before the stream began counts too.
    if (received_.size() > receivedAt_)
        ConversationBudget::add(this, static_cast<int64_t>(received_.size() - receivedAt_));
}

// Moving to the next record starts its waiting time at zero and ends the special limit of the
// first record.
bool_t ConversationStream::skiprecord() {
    recordWaited_ = 0;
    firstRecordTimeout_ = 0;
    return QwStream::skiprecord();
}

// Answers 1 when a read should be tried, 0 when the time is up and -1 on a poll error, with errno
// set.
int ConversationStream::waitReadable() {
    FileDesc* fd = fileDesc();
    if (!fd || !fd->isOpen()) return 1;  // let the read report it
    pollfd p{fd->fd(), POLLIN, 0};
    // A probe that does not wait: when data is there already, no blocking section is entered and
    // nothing is added to recordWaited_.
    int rc = ::poll(&p, 1, 0);
    if (rc != 0) return rc > 0 ? 1 : (errno == EINTR ? 1 : -1);
    // Socket time-outs run by the system's clock, as the descriptor's own do.
    int64_t timeout = fd->timeout();
    const int bound = firstRecordTimeout_ > 0 ? firstRecordTimeout_ : recordTimeout_;
    if (bound > 0) {
        // What is left of the record's time caps the descriptor's own time-out: with a bound of
        // 30000 ms, 29000 already waited and a time-out of 5000, this wait gets 1000. With neither
        // set, timeout stays at 0 or less and poll waits without end.
        int64_t left = bound - recordWaited_;
        if (left <= 0) return 0;
        timeout = timeout > 0 ? std::min<int64_t>(timeout, left) : left;
    }
    const int64_t start = steadyMillis();
    const int64_t deadline = start + timeout;
    int result = 0;
    {
        BlockingSection blocked("int ConversationStream::receive(void*, void*, int)");
        for (;;) {
            int wait = -1;
            if (timeout > 0) {
                int64_t left = deadline - steadyMillis();
                if (left <= 0) {
                    result = 0;
                    break;
                }
                // Long waits are cut into slices so the value fits poll's int; a slice that runs
                // out, or a signal, goes round the loop and the rest is worked out from the
                // deadline.
                wait = left > 1000000 ? 1000000 : static_cast<int>(left);
            }
            p.revents = 0;
            rc = ::poll(&p, 1, wait);
            if (rc > 0) {
                result = 1;
                break;
            }
            if (rc < 0 && errno != EINTR) {
                result = -1;
                break;
            }
        }
    }
    recordWaited_ += steadyMillis() - start;
    return result;
}

bool ConversationStream::readSealedRequest(std::string after, size_t length,
                                           std::string& request, std::string* why) {
    // after is what came in behind the header. The request is all the peer may send before an
    // answer, so a surplus refuses the conversation.
    if (after.size() > length) {
        if (why) *why = "the peer sent more than its request before any answer";
        return false;
    }
    request = std::move(after);
    request.reserve(length);
    char buf[64 * 1024];
    while (request.size() < length) {
        const int ready = waitReadable();
        if (ready <= 0) {
            if (why)
                *why = ready == 0 ? "the request did not come within the time allowed"
                                  : std::string("the request cannot be read: ") + strerror(errno);
            return false;
        }
        // Never asks for more than the request still lacks: of 10 bytes with 4 in after, at most 6
        // are read, and later bytes stay on the connection.
        const size_t want = std::min(sizeof buf, length - request.size());
        const int n = read(buf, static_cast<int>(want));
        if (n <= 0) {
            if (why) *why = "the connection ended in the middle of the request";
            return false;
        }
        if (counted_) ConversationBudget::add(this, n);
        request.append(buf, static_cast<size_t>(n));
    }
    // The first record has come: the rest keep the record deadline.
    recordWaited_ = 0;
    firstRecordTimeout_ = 0;
    return true;
}

void ConversationStream::keepFirst(std::string request, bool sealed) {
    received_ = std::move(request);
    receivedAt_ = 0;
    sealedOnly_ = sealed;
    // The send count at this moment lets receive tell whether anything was sent since.
    sendsAtKeep_ = sendCount();
}

std::string ConversationStream::takeReceived() {
    // substr throws for a start past the end, hence the min. The caller takes over the unread
    // bytes and none remain here.
    std::string rest = received_.substr(std::min(receivedAt_, received_.size()));
    received_.clear();
    receivedAt_ = 0;
    return rest;
}

// In exact mode a read stops at the end of the current fragment, or of the mark when between
// fragments, so bytes after the record stay on the connection. With one mark byte in hand at most
// 3 are read; with 100 bytes of fragment left, a length of 4000 becomes 100.
int ConversationStream::exactLimit(int length) const {
    if (!exact_) return length;
    const uint32_t most = fragmentLeft_ > 0 ? fragmentLeft_ : static_cast<uint32_t>(4 - markHave_);
    return static_cast<uint32_t>(length) > most ? static_cast<int>(most) : length;
}

void ConversationStream::follow(const void* bytes, int n) {
    if (!exact_) return;
    const auto* p = static_cast<const unsigned char*>(bytes);
    // Kept bytes can span several marks and fragments in one call, so the loop switches between
    // the two states until n is used up.
    while (n > 0) {
        if (fragmentLeft_ > 0) {
            const uint32_t k = std::min(fragmentLeft_, static_cast<uint32_t>(n));
            fragmentLeft_ -= k;
            p += k;
            n -= static_cast<int>(k);
            continue;
        }
        mark_[markHave_++] = *p++;
        --n;
        if (markHave_ == 4) {
            // The top bit, the last-fragment flag, is masked off: 8000000A leaves 10 bytes to
            // follow. A length of 0 leads straight to the next mark.
            fragmentLeft_ = ((uint32_t{mark_[0]} << 24) | (uint32_t{mark_[1]} << 16) |
                             (uint32_t{mark_[2]} << 8) | uint32_t{mark_[3]}) &
                            0x7fffffffu;
            markHave_ = 0;
        }
    }
}

// Reads the connection directly, past received_, the mark tracking and the budget. A time-out is
// turned into errno, as the caller sees only -1.
int ConversationStream::readForProof(void* buffer, int length) {
    const int ready = waitReadable();
    if (ready <= 0) {
        if (ready == 0) errno = ETIMEDOUT;
        return -1;
    }
    return read(buffer, length);
}

int ConversationStream::receive(void* data, void* buffer, int length) {
    // data is a NetRecordStream pointer passed as void, so it must be cast back to that type
    // before going down to this class.
    auto* self = static_cast<ConversationStream*>(static_cast<NetRecordStream*>(data));
    // The record layer learns only -1 from a failure; noteRead records the reason on the stream.
    if (const IoEnd end = self->beforeRead(); end != IoEnd::None) {
        self->noteRead(end, end == IoEnd::Timeout ? ETIMEDOUT : end == IoEnd::Error ? EPROTO : 0);
        return -1;
    }
    if (self->receivedAt_ < self->received_.size()) {
        // A length of 0 or less gives n of 0 and falls through to the connection path.
        size_t n = std::min(self->received_.size() - self->receivedAt_,
                            static_cast<size_t>(length > 0 ? length : 0));
        if (n > 0) {
            memcpy(buffer, self->received_.data() + self->receivedAt_, n);
            self->follow(buffer, static_cast<int>(n));
            self->receivedAt_ += n;
            if (self->receivedAt_ == self->received_.size()) {
                self->received_.clear();
                self->received_.shrink_to_fit();
                self->receivedAt_ = 0;
            }
            return static_cast<int>(n);
        }
    }
    // Reached once the kept request is used up. A sealed conversation may read the connection only
    // after something was sent, because bytes before that are not covered by the credential.
    if (self->sealedOnly_ && self->sendCount() == self->sendsAtKeep_) {
        dprintfx(dbg::ALWAYS,
                 "NetStream: the conversation from %s reads on past the request its credential "
                 "covers before any answer; refused.\n",
                 self->peer_.c_str());
        self->noteRead(IoEnd::Error, EPROTO);
        return -1;
    }
    int ready = self->waitReadable();
    if (ready == 0) {
        self->noteRead(IoEnd::Timeout, ETIMEDOUT);
        return -1;
    }
    if (ready < 0) {
        self->noteRead(IoEnd::Error, errno);
        return -1;
    }
    // Tracking and budget follow the bytes that really came, not the length asked for; an end or
    // error from the read goes back unchanged.
    int n = FileRecvFrom(data, buffer, self->exactLimit(length));
    if (n > 0) {
        self->follow(buffer, n);
        if (self->counted_) ConversationBudget::add(self, n);
    }
    return n;
}
