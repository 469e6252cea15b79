/*
 * Files fair-share records by key and holds one reference on each, taken in do_insert and given
 * back when an entry is replaced or cleared. The do_ operations, update_all and routeFastPath take
 * no table lock, so the caller brackets them with writeLock or readLock and unlock; clear and the
 * destructor take it themselves. Whole tables travel through routeFastPath as a count followed by
 * that many records.
 */
#include "model/FairShareHashtable.h"

#include <vector>

#include "log/Log.h"
#include "stream/QwStream.h"

FairShareHashtable::FairShareHashtable(const string& name)
    : name_(name.empty() ? string("NewTable") : name), lock_(1, 0, 0) {
    dprintfx(dbg::FAIRSHARE, "FAIRSHARE: FairShareHashtable %s has been created.\n", name_.c_str());
}

FairShareHashtable::~FairShareHashtable() {
    std::string label = name_.str() + " Destructor";
    clear(label.c_str());
}

FairShareData* FairShareHashtable::do_find(const string& key) const {
    FairShareData* const* found = table_.lookup(key);
    return found ? *found : nullptr;
}

void FairShareHashtable::do_insert(const string& key, FairShareData* data, const char* label) {
    if (!data) return;
    // The new reference comes before the old one is released, because data may be the very record
    // already filed under key: its count then goes 1, 2, 1 instead of reaching 0 and deleting it.
    data->get_ref(label);
    FairShareData* old = do_find(key);
    table_.insert(key, data);
    if (old) old->rel_ref(label);
}

void FairShareHashtable::do_clear(const char* label) {
    std::vector<FairShareData*> held;
    held.reserve(table_.count());
    for (auto it = table_.begin(); it != table_.end(); ++it) held.push_back(it.value());
    // The table is emptied before the first release, so it does not hold pointers to deleted
    // records.
    table_.clear();
    for (FairShareData* d : held) {
        if (d) d->rel_ref(label);
    }
}

void FairShareHashtable::update_all(const char* label, int64_t t) {
    for (auto it = table_.begin(); it != table_.end(); ++it) {
        FairShareData* d = it.value();
        if (!d) continue;
        // With a t of 0 each record reads the clock for itself, so the stamps of one pass can
        // differ slightly.
        d->update(t);
        d->printUsage(label);
    }
}

void FairShareHashtable::clear(const char* label) {
    const char* who = label ? label : __PRETTY_FUNCTION__;
    writeLock(who);
    do_clear(who);
    unlock(who);
}

void FairShareHashtable::writeLock(const char* label) {
    const char* who = label ? label : __PRETTY_FUNCTION__;
    dprintfx(dbg::LOCKING,
             "FAIRSHARE: %s: Attempting to lock FairShareHashtable %s for write, value = %d\n", who,
             name_.c_str(), lock_.value());
    lock_.p();
    dprintfx(dbg::LOCKING, "FAIRSHARE: %s: Got FairShareHashtable write lock, value = %d\n", who,
             lock_.value());
}

void FairShareHashtable::readLock(const char* label) {
    const char* who = label ? label : __PRETTY_FUNCTION__;
    dprintfx(dbg::LOCKING,
             "FAIRSHARE: %s: Attempting to lock FairShareHashtable %s for read, value = %d\n", who,
             name_.c_str(), lock_.value());
    lock_.pr();
    dprintfx(dbg::LOCKING, "FAIRSHARE: %s: Got FairShareHashtable read lock, value = %d\n", who,
             lock_.value());
}

void FairShareHashtable::unlock(const char* label) {
    const char* who = label ? label : __PRETTY_FUNCTION__;
    dprintfx(dbg::LOCKING, "FAIRSHARE: %s: Releasing lock on FairShareHashtable %s , value = %d\n",
             who, name_.c_str(), lock_.value());
    lock_.v();
}

int FairShareHashtable::routeFastPath(QwStream& s, const char* label) {
    const char* who = label ? label : __PRETTY_FUNCTION__;
    switch (s.direction()) {
        case XDR_ENCODE: {
            int n = static_cast<int>(table_.count());
            if (!s.route(n)) return 0;
            for (auto it = table_.begin(); it != table_.end(); ++it) {
                FairShareData* d = it.value();
                d->contextReadLock(&s);
                // The result is kept until the record is unlocked, so a failed write does not
                // leave the record locked.
                int ok = d->routeFastPath(s);
                d->contextUnLock(&s);
                if (!ok) return 0;
            }
            return 1;
        }
        case XDR_DECODE: {
            int n = 0;
            if (!s.routeCount(n)) return 0;
            for (int i = 0; i < n; ++i) {
                auto* d = new FairShareData;
                if (!d->routeFastPath(s)) {
                    // Nobody holds a reference on the new record yet, so it is deleted directly;
                    // once filed below, it lives by the table's reference.
                    delete d;
                    dprintfx(dbg::ERROR,
                             "FAIRSHARE_WARNING: %s: record %d of %d of %s could not be read.\n",
                             who, i + 1, n, name_.c_str());
                    return 0;
                }
                // The key was built from the name and type just read. If two records share it, the
                // later one replaces the earlier.
                do_insert(d->fsKey(), d, who);
            }
            return 1;
        }
        default:
            return 1;
    }
}
