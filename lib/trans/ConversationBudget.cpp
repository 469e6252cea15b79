/*
 * Keeps one process-wide account of the bytes read by the entered streams. held is the sum of
 * budgetBytes_ over the streams in the set; add, leave and the dropping loop change both sides
 * together under the mutex. A stream must enter before add counts for it and leave before it is
 * destroyed, because the set holds bare pointers. The limit is an atomic read in add, so a lowered
 * bound takes effect at the next add.
 */
#include "trans/ConversationBudget.h"

#include <sys/socket.h>

#include <atomic>

#include "log/Log.h"
#include "trans/ConversationStream.h"

namespace {
struct Budget {
    std::mutex m;
    std::set<ConversationStream*> streams;
    int64_t held = 0;
    std::atomic<int64_t> limit{256ll << 20};
    std::atomic<int64_t> dropped{0};
};
Budget& budget() {
    static auto* b = new Budget;  // streams of detached threads use it until the end
    return *b;
}
}  // namespace

void ConversationBudget::setLimit(int64_t bytes) {
    budget().limit.store(bytes);
}

int64_t ConversationBudget::limit() {
    return budget().limit.load();
}

int64_t ConversationBudget::held() {
    std::lock_guard<std::mutex> g(budget().m);
    return budget().held;
}

int64_t ConversationBudget::dropped() {
    return budget().dropped.load();
}

void ConversationBudget::enter(ConversationStream* s) {
    std::lock_guard<std::mutex> g(budget().m);
    budget().streams.insert(s);
}

void ConversationBudget::leave(ConversationStream* s) {
    Budget& b = budget();
    std::lock_guard<std::mutex> g(b.m);
    // A dropped stream is out of the set and its bytes were taken off then, so leaving takes
    // nothing off twice.
    if (b.streams.erase(s)) b.held -= s->budgetBytes_;
    s->budgetBytes_ = 0;
}

void ConversationBudget::add(ConversationStream* s, int64_t n) {
    Budget& b = budget();
    std::lock_guard<std::mutex> g(b.m);
    if (!b.streams.count(s)) return;
    s->budgetBytes_ += n;
    b.held += n;
    const int64_t bound = b.limit.load();
    // With a bound of 100 and streams at 70 and 20, adding 30 to the second makes 120; the stream
    // of 70 goes and 50 stays. The stream being added to can itself be the largest.
    while (bound > 0 && b.held > bound) {
        ConversationStream* largest = nullptr;
        for (ConversationStream* c : b.streams)
            if (!largest || c->budgetBytes_ > largest->budgetBytes_) largest = c;
        if (!largest) break;
        // Shut, not closed: the stream still owns the descriptor, and its
        // reader sees the end at once. Out of the count from now on.
        const int fd = largest->get_fd();
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        dprintfx(dbg::ALWAYS,
                 "NetProcess: unfinished messages hold %lld bytes, over the bound of %lld; the "
                 "conversation from %s holding %lld bytes is dropped.\n",
                 static_cast<long long>(b.held), static_cast<long long>(bound),
                 largest->peer().empty() ? "a peer" : largest->peer().c_str(),
                 static_cast<long long>(largest->budgetBytes_));
        b.held -= largest->budgetBytes_;
        largest->budgetBytes_ = 0;
        b.streams.erase(largest);
        b.dropped.fetch_add(1);
    }
}
