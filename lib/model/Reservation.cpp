/*
 * Keeps a counted reservation record consistent while threads read and change it, and supplies the
 * id, text and ordering helpers for it. Copies go through take, which gathers the fields and a
 * reference on each record pointed to under the source's read lock; the copy constructor and
 * setData then adopt those references, and release gives back the ones held before. Setters lock
 * for write, change and unlock; those for the first occurrence and the alternates take references
 * before the lock and drop them after it. canUse, to_string and the compare functions take no
 * lock, so their caller must see to that.
 */
#include "model/Reservation.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/CString.h"
#include "log/Log.h"
#include "stream/QwStream.h"

namespace {

// Partitions and occurrences are taken and given back under these labels.
const char* const kHeld = "Reservation";

}  // namespace

// ---------------------------------------------------------------- copies

Reservation::Snapshot Reservation::take(const Reservation& r, const char* caller) {
    // readLock and unlock are not const, so the cast is what lets a const source be locked.
    auto& other = const_cast<Reservation&>(r);
    Snapshot s;
    other.readLock(caller);
    s.fields = static_cast<const ReservationFields&>(other);
    s.id = other.id_;
    s.partition = other.ks_partition_;
    s.first = other.first_occurrence_;
    s.alternates = other.alternates_;
    // The references are taken before the unlock. After it another thread could replace the
    // partition or the first occurrence, and dropping the last reference would delete the record
    // this snapshot points to.
    if (s.partition) s.partition->get_ref(kHeld);
    if (s.first) s.first->get_ref(kHeld);
    for (Alternate& a : s.alternates)
        if (a.partition) a.partition->get_ref(kHeld);
    other.unlock(caller);
    return s;
}

// Callers hold no record lock here, because a release that reaches 0 runs the destructor of the
// record let go, which may release further records in turn. Null pointers are skipped.
void Reservation::release(Context* partition, Reservation* first,
                          const std::vector<Alternate>& alternates, const char* label) {
    if (partition) partition->rel_ref(label);
    if (first) first->rel_ref(label);
    for (const Alternate& a : alternates)
        if (a.partition) a.partition->rel_ref(label);
}

Reservation::Reservation(const Reservation& other) : Context(other) {
    Snapshot s = take(other, __PRETTY_FUNCTION__);
    // The copy adopts the snapshot's references, so no get_ref follows. Decoding state is not part
    // of a snapshot: received_schedule_ starts empty and alternateMachinesRead_ at 0.
    static_cast<ReservationFields&>(*this) = std::move(s.fields);
    id_ = s.id;
    ks_partition_ = s.partition;
    first_occurrence_ = s.first;
    alternates_ = std::move(s.alternates);
}

Reservation::~Reservation() {
    release(ks_partition_, first_occurrence_, alternates_, kHeld);
}

void Reservation::setData(const Reservation& other) {
    if (&other == this) return;
    const char* const fn = "void Reservation::setData(Reservation*)";
    // The new references are in hand before the old ones are dropped, so a partition both records
    // share stays alive even if the other record lets go of it meanwhile.
    Snapshot s = take(other, fn);
    Context* oldPartition = nullptr;
    Reservation* oldFirst = nullptr;
    std::vector<Alternate> oldAlternates;
    writeLock(fn);
    static_cast<ReservationFields&>(*this) = std::move(s.fields);
    // The id is replaced too, so under reservation_compare the record may sort elsewhere
    // afterwards.
    id_ = s.id;
    oldPartition = std::exchange(ks_partition_, s.partition);
    oldFirst = std::exchange(first_occurrence_, s.first);
    oldAlternates = std::exchange(alternates_, std::move(s.alternates));
    unlock(fn);
    release(oldPartition, oldFirst, oldAlternates, kHeld);
}

// ---------------------------------------------------------------- references and lock

int Reservation::get_ref(const char* label) {
    int count = Context::get_ref(label);
    if (dprintf_flag_is_set(dbg::REFCOUNT)) {
        dprintfx(dbg::REFCOUNT, "+REF(RES): %s: count incremented to %d, label %s.\n", id_.c_str(),
                 count, label ? label : "NULL");
    }
    return count;
}

int Reservation::rel_ref(const char* label) {
    // The record may be gone once it is released: the trace names a copy.
    const bool tracing = dprintf_flag_is_set(dbg::REFCOUNT);
    // The copy is made only while tracing; otherwise each release would pay for a string nobody
    // prints.
    string id = tracing ? id_ : string();
    int count = Context::rel_ref(label);
    if (tracing) {
        dprintfx(dbg::REFCOUNT, "-REF(RES): %s: count decremented to %d, label %s.\n", id.c_str(),
                 count, label ? label : "NULL");
    }
    // The count is a local, so it can be returned after the record is deleted. A caller that gets
    // 0 must not touch the record again.
    return count;
}

void Reservation::writeLock(const char* caller) {
    // Traced before the wait: a thread stuck on the lock shows an attempt without the matching
    // "Got" line.
    dprintfx(dbg::LOCKING, "RES: %s: Attempting to lock Reservation %s for write, value = %d\n",
             caller, id_.c_str(), recordLock_.value());
    recordLock_.p();
    dprintfx(dbg::LOCKING, "RES: %s: Got Reservation write lock, value = %d\n", caller,
             recordLock_.value());
}

void Reservation::readLock(const char* caller) {
    dprintfx(dbg::LOCKING, "RES: %s: Attempting to lock Reservation %s for read, value = %d\n",
             caller, id_.c_str(), recordLock_.value());
    recordLock_.pr();
    dprintfx(dbg::LOCKING, "RES: %s: Got Reservation read lock, value = %d\n", caller,
             recordLock_.value());
}

void Reservation::unlock(const char* caller) {
    // Traced before the release, while id_ is still guarded by the lock being given up.
    dprintfx(dbg::LOCKING, "RES: %s: Releasing lock on Reservation %s , value = %d\n", caller,
             id_.c_str(), recordLock_.value());
    // The same call ends a read and a write hold, so unlock pairs with both readLock and
    // writeLock.
    recordLock_.v();
}

// ---------------------------------------------------------------- setters

void Reservation::setModeShared(bool on) {
    const char* const fn = "void Reservation::setModeShared(bool)";
    writeLock(fn);
    // Only the one bit changes. With mode 5 (SHARED and BIND_FIRM), switching SHARED off leaves 4
    // and switching it on again gives 5.
    mode = on ? (mode | SHARED) : (mode & ~SHARED);
    unlock(fn);
}

void Reservation::setModeRemoveOnIdle(bool on) {
    const char* const fn = "void Reservation::setModeRemoveOnIdle(bool)";
    writeLock(fn);
    mode = on ? (mode | REMOVE_ON_IDLE) : (mode & ~REMOVE_ON_IDLE);
    unlock(fn);
}

void Reservation::incrementReservationUpdateCount() {
    const char* const fn = "void Reservation::incrementReservationUpdateCount()";
    writeLock(fn);
    // The increment reads and then writes the field, so it needs the write lock for two concurrent
    // updates both to count.
    ++update_count;
    unlock(fn);
}

void Reservation::setReservationKsPartition(Context* partition) {
    const char* const fn = "void Reservation::setReservationKsPartition(KsPartition*)";
    writeLock(fn);
    // Setting the partition already held does nothing. Without this test the release below could
    // delete the very partition that is then stored and referenced.
    if (partition != ks_partition_) {
        if (ks_partition_) ks_partition_->rel_ref(fn);
        ks_partition_ = partition;
        if (ks_partition_) ks_partition_->get_ref(fn);
    }
    unlock(fn);
}

void Reservation::setActualReservationStartTime(int64_t t) {
    const char* const fn = "void Reservation::setActualReservationStartTime(time_t)";
    writeLock(fn);
    actual_start_time = t;
    unlock(fn);
}

void Reservation::setActualReservationEndTime(int64_t t) {
    const char* const fn = "void Reservation::setActualReservationEndTime(time_t)";
    writeLock(fn);
    actual_end_time = t;
    unlock(fn);
}

void Reservation::setOccurrenceID(int32_t n) {
    const char* const fn = "void Reservation::setOccurrenceID(int)";
    writeLock(fn);
    // Only the number changes; occurrence_record stays as it was, so this alone does not turn a
    // record into an occurrence record.
    occurrence_id = n;
    unlock(fn);
}

void Reservation::setFirstOccurrence(Reservation* occurrence) {
    const char* const fn = "void Reservation::setFirstOccurrence(Reservation*)";
    // Referenced before the old one is released, so passing the occurrence already held is
    // harmless: a count of 1 goes to 2 and back to 1.
    if (occurrence) occurrence->get_ref(kHeld);
    writeLock(fn);
    Reservation* old = std::exchange(first_occurrence_, occurrence);
    unlock(fn);
    if (old) old->rel_ref(kHeld);
}

void Reservation::addAlternate(int64_t time, const std::vector<string>& machines,
                               Context* partition) {
    const char* const fn = "void Reservation::addAlternate(time_t, Vector<string>&, KsPartition*)";
    if (partition) partition->get_ref(kHeld);
    writeLock(fn);
    // Start times are not checked for duplicates. Of two alternates with the same time,
    // removeAlternate takes out the one added first.
    alternates_.push_back(Alternate{time, machines, partition});
    unlock(fn);
}

bool Reservation::removeAlternate(int64_t time) {
    const char* const fn = "bool Reservation::removeAlternate(time_t)";
    Context* partition = nullptr;
    bool found = false;
    writeLock(fn);
    for (auto a = alternates_.begin(); a != alternates_.end(); ++a) {
        if (a->time != time) continue;
        // The pointer is saved before erase destroys the entry, and the loop ends right after
        // because erase invalidates the iterator. found is kept apart from partition, since an
        // alternate may have none.
        partition = a->partition;
        alternates_.erase(a);
        found = true;
        break;
    }
    unlock(fn);
    if (partition) partition->rel_ref(kHeld);
    return found;
}

void Reservation::clearAlternates() {
    const char* const fn = "void Reservation::clearAlternates()";
    writeLock(fn);
    std::vector<Alternate> old = std::move(alternates_);
    // A moved-from vector is valid but its content is unspecified; clear makes it certainly empty.
    alternates_.clear();
    unlock(fn);
    for (const Alternate& a : old)
        if (a.partition) a.partition->rel_ref(kHeld);
}

// ---------------------------------------------------------------- use

bool Reservation::canUse(const string& user) const {
    if (user.empty()) return false;
    // The plain name comparisons come first, so the owner and listed users never cost a lookup in
    // the system's database.
    if (user == owner || std::find(users.begin(), users.end(), user) != users.end()) return true;
    if (groups.empty()) return false;
    // The user's primary group, then each listed group's members.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    string primary;
    // The primary group is looked up through the user's gid because a group's member list often
    // leaves out users who have it as their primary group. A user without a passwd entry leaves
    // primary empty, and the member lists are still searched by name.
    if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found) {
        struct group gr {};
        struct group* g = nullptr;
        std::vector<char> gbuf(16384);
        if (getgrgid_r(pw.pw_gid, &gr, gbuf.data(), gbuf.size(), &g) == 0 && g)
            primary = g->gr_name;
    }
    for (const string& name : groups) {
        if (!primary.empty() && name == primary) return true;
        struct group gr {};
        struct group* g = nullptr;
        // A group that is unknown or fails to read is passed over, so a later group in the list
        // can still admit the user. buf can be reused here because primary holds its own copy of
        // the name.
        if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &g) != 0 || !g) continue;
        for (char** m = g->gr_mem; m && *m; ++m)
            if (user == *m) return true;
    }
    return false;
}

// ---------------------------------------------------------------- text

string& Reservation::to_string(string& out) {
    out += string::format("Reservation %s\n", id_.c_str());
    out += string::format("\t state = %s, mode = %s, type = %d, update count = %d\n",
                          reservation_state(state), reservation_mode(mode).c_str(),
                          reservation_type, update_count);
    out += string::format("\t owner = %s, group = %s, schedd host = %s\n", owner.c_str(),
                          group.c_str(), schedd_host.c_str());
    out += string::format(
        "\t start = %d, setup = %d, duration = %d, setup lead = %d, expiration = %d\n",
        i64toi32(start_time), i64toi32(setup_time), duration, i64toi32(setup_lead),
        i64toi32(expiration));
    out += string::format("\t actual start = %d, actual end = %d\n", i64toi32(actual_start_time),
                          i64toi32(actual_end_time));
    // An ordinary reservation has the default number -1 and no flag, and prints no occurrence
    // line.
    if (occurrence_record || occurrence_id >= 0)
        out += string::format("\t occurrence = %d%s\n", occurrence_id,
                              occurrence_record ? " (occurrence record)" : "");
    out += "\t reserved_nodes =";
    for (const string& n : reserved_nodes) {
        out += " ";
        out += n;
    }
    out += "\n";
    out += string::format("\t bound steps = %d\n", static_cast<int>(bound_steps.size()));
    return out;
}

const char* reservation_state(int state) {
    switch (state) {
        case Reservation::WAITING:
            return "WAITING";
        case Reservation::SETUP:
            return "SETUP";
        case Reservation::ACTIVE:
            return "ACTIVE";
        case Reservation::ACTIVE_SHARED:
            return "ACTIVE_SHARED";
        case Reservation::CANCEL:
            return "CANCEL";
        case Reservation::COMPLETE:
            return "COMPLETE";
        // state is a plain int that can also come from a received record, so a number outside the
        // enum must still give a printable name.
        default:
            return "UNKNOWN";
    }
}

// Joins the names of the known bits with spaces: 5 gives "SHARED BIND_FIRM". Unknown bits are
// ignored, so 8 gives "NONE" just as 0 does.
string reservation_mode(int32_t mode) {
    string out;
    auto add = [&out](const char* name) {
        if (!out.empty()) out += " ";
        out += name;
    };
    if (mode & Reservation::SHARED) add("SHARED");
    if (mode & Reservation::REMOVE_ON_IDLE) add("REMOVE_ON_IDLE");
    if (mode & Reservation::BIND_FIRM) add("BIND_FIRM");
    if (out.empty()) out = "NONE";
    return out;
}

// ---------------------------------------------------------------- ids and orders

std::pair<string, int> cut_occurrence_id(const string& id) {
    // An occurrence id is a reservation id (ending in ".r") with ".n" after
    // it; the host part may hold points of its own.
    const int dot = id.rfind('.');
    // Refuses an id with nothing after its last point, and makes sure that the two characters
    // before the point, read further down, exist.
    if (dot < 2 || dot + 1 >= id.length()) return {id, -1};
    int n = 0;
    for (int i = dot + 1; i < id.length(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(id[i]))) return {id, -1};
        // Tested before the multiplication so that n cannot overflow: the limit is 214748363, and
        // 214748363 * 10 + 9 = 2147483639 still fits. A longer number leaves the id whole, with
        // -1.
        if (n > (INT32_MAX - 9) / 10) return {id, -1};
        n = n * 10 + (id[i] - '0');
    }
    // Digits alone do not make an occurrence: "host.5.r.3" gives {"host.5.r", 3}, but "host.5"
    // stays whole with -1 because no ".r" stands before its last point.
    if (id[dot - 1] != 'r' || id[dot - 2] != '.') return {id, -1};
    return {id.substr(0, dot), n};
}

int reservation_compare(void* a, void* b) {
    return strcmpx(static_cast<Reservation*>(a)->id().c_str(),
                   static_cast<Reservation*>(b)->id().c_str());
}

// The arguments differ in type, a record first and a string second, and the casts cannot notice a
// swap. Searching for "host.5.r.3" compares with "host.5.r" and so finds the parent.
int reservation_id_compare(void* a, void* b) {
    auto* r = static_cast<Reservation*>(a);
    auto* id = static_cast<string*>(b);
    return strcmpx(r->id().c_str(), cut_occurrence_id(*id).first.c_str());
}

int reservation_start_time_compare(void* a, void* b) {
    auto* x = static_cast<Reservation*>(a);
    auto* y = static_cast<Reservation*>(b);
    // Compared rather than subtracted, since the difference of two 64-bit times may not fit the
    // int result.
    if (x->start_time != y->start_time) return x->start_time < y->start_time ? -1 : 1;
    return reservation_compare(a, b);
}

int reservation_end_time_compare(void* a, void* b) {
    auto* x = static_cast<Reservation*>(a);
    auto* y = static_cast<Reservation*>(b);
    // The end decides, not the start: 1000 + 600 = 1600 sorts after 1200 + 300 = 1500, although it
    // starts earlier.
    const int64_t ex = x->endTime();
    const int64_t ey = y->endTime();
    if (ex != ey) return ex < ey ? -1 : 1;
    return reservation_compare(a, b);
}
