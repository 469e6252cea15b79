// Reference-counted fixture records for the index tests: the count changes
// under a lock of its own, the release that reaches 0 deletes the record and
// one below 0 aborts, as the record model's records do.
#pragma once

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace btree_test {

// A base that callbacks may take instead of the record type.
struct Base {
    virtual ~Base() = default;
    int key = 0;
};

struct Rec : Base {
    static constexpr unsigned kAlive = 0xA11CE5u;

    explicit Rec(int k, std::string n = {}) : name(std::move(n)) {
        key = k;
        live.fetch_add(1);
    }
    ~Rec() override {
        magic = 0;
        live.fetch_sub(1);
    }
    Rec(const Rec&) = delete;
    Rec& operator=(const Rec&) = delete;

    int get_ref(const char*) {
        std::lock_guard<std::mutex> g(refLock);
        return ++refs;
    }
    int rel_ref(const char*) {
        int n;
        {
            std::lock_guard<std::mutex> g(refLock);
            n = --refs;
        }
        if (n < 0) abort();
        if (n == 0) delete this;
        return n;
    }
    int count() {
        std::lock_guard<std::mutex> g(refLock);
        return refs;
    }

    std::string name;
    unsigned magic = kAlive;
    std::mutex refLock;
    int refs = 0;

    static inline std::atomic<int> live{0};
};

// Records ordered by key, each its own key.
inline int compareByKey(void* record, void* key) {
    int a = static_cast<Rec*>(record)->key;
    int b = static_cast<Rec*>(key)->key;
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Records ordered by name against a std::string key.
inline int compareByName(void* record, void* key) {
    int c = static_cast<Rec*>(record)->name.compare(*static_cast<std::string*>(key));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace btree_test
