/*
 * Hands a refusal text to the installed sink or, with none installed, adds it under a mutex to a
 * list of its own if the same text is not there yet.
 */
#include "cm/ks/KsReasons.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace {

std::atomic<KsReasons::Sink>& sinkSlot() {
    static std::atomic<KsReasons::Sink> s{nullptr};
    return s;
}

std::mutex& ownMutex() {
    static std::mutex m;
    return m;
}

std::vector<string>& own() {
    // Allocated once and never freed, so the list outlives the destructors of other static
    // objects.
    static auto* v = new std::vector<string>;
    return *v;
}

}  // namespace

void KsReasons::install(Sink sink) {
    sinkSlot().store(sink);
}

void KsReasons::add(const string& text) {
    // A sink is called outside the mutex and must drop repeated texts itself.
    if (Sink s = sinkSlot().load()) {
        s(text);
        return;
    }
    std::lock_guard<std::mutex> g(ownMutex());
    if (std::find(own().begin(), own().end(), text) == own().end()) own().push_back(text);
}

std::vector<string> KsReasons::listed() {
    std::lock_guard<std::mutex> g(ownMutex());
    return own();
}

void KsReasons::clear() {
    std::lock_guard<std::mutex> g(ownMutex());
    own().clear();
}
