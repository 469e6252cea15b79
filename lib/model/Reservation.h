// The library's advance reservation: machines (or a Kestrane partition) set
// aside for a user or group from a start time for a duration, owned by the
// schedd that accepted the request. Programs derive their own record from
// it; the central manager's is cmReservation.
//
// Ids have the form host.rid.r (host: the schedd machine the request went
// to; rid: the number given at creation); an occurrence record of a
// recurring reservation appends a point and its occurrence number.
//
// Locks: the record lock (recordLock()) guards every field. writeLock,
// readLock and unlock trace it at category 0x20 ("RES: %s: Attempting to
// lock Reservation %s for write, value = %d" and its companions, the caller
// first). The setters below take the write lock themselves and never call
// out while they hold it, except setReservationKsPartition, which takes the
// partition's reference inside it. The plain fields are filled by whoever
// builds a record nobody else sees yet, else under the lock.
//
// Ownership: a counted record (Context): the count starts at 0, the release
// that reaches 0 deletes the record, one below 0 ends the program. Both are
// traced at category 0x200000000 ("+REF(RES): ..."). The first occurrence
// and the partitions (the main one and the alternates') are held with a
// reference each.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "base/String.h"
#include "model/RecurringSchedule.h"
#include "util/Context.h"

// The fields that are copied as they stand (setData, the copy constructor).
struct ReservationFields {
    std::vector<string> reserved_nodes;  // in the order they were added
    string schedd_host;
    string owner;
    string group;
    // Who else may bind steps to it: users by name, and the members of
    // these groups.
    std::vector<string> users;
    std::vector<string> groups;
    int64_t start_time = 0;
    int64_t setup_time = 0;
    int32_t duration = 0;  // seconds; the end is start_time + duration
    int32_t mode = 0;      // Reservation::SHARED | REMOVE_ON_IDLE | BIND_FIRM
    int state = 0;         // Reservation::State
    int32_t update_count = 0;
    int64_t actual_start_time = 0;
    int64_t actual_end_time = 0;
    int32_t reservation_type = 0;  // Reservation::RECURRING
    RecurringSchedule schedule;    // when a recurring reservation's occurrences start
    int64_t setup_lead = 0;        // seconds before an occurrence's start
    int64_t expiration = -1;       // last time an occurrence may start; -1 never
    int32_t occurrence_id = -1;    // of an occurrence record
    bool occurrence_record = false;
    std::vector<int32_t> canceled_occurrences;
    std::vector<int32_t> HistoryPendingOccurrences;
    bool provisioning = false;
    // The steps bound to the reservation: step id and occurrence number.
    std::vector<std::pair<string, int32_t>> bound_steps;
    // When it was made (of two that collide the older one is kept).
    int64_t creation_time = 0;
    // The machine where the request was made, the type its machines must
    // meet (empty: any), and who changed it last and when.
    string submit_host;
    string machine_type;
    string modified_by;
    int64_t modification_time = 0;
};

class Reservation : public Context, public ReservationFields {
  public:
    enum State : int {
        WAITING = 0,
        SETUP = 1,
        ACTIVE = 2,
        ACTIVE_SHARED = 3,
        CANCEL = 4,
        COMPLETE = 5
    };
    // Bits of mode.
    static constexpr int32_t SHARED = 1;          // others may use idle reserved resources
    static constexpr int32_t REMOVE_ON_IDLE = 2;  // ends when it has no work
    static constexpr int32_t BIND_FIRM = 4;       // steps bound without a method are firm
    // reservation_type of a recurring reservation.
    static constexpr int32_t RECURRING = 1;

    // An alternate occurrence: its start, its machines and its partition.
    struct Alternate {
        int64_t time = 0;
        std::vector<string> machines;
        Context* partition = nullptr;  // with a reference
    };

    Reservation() = default;
    explicit Reservation(const string& id) : id_(id) {}
    // A copy of the other's data (read under its read lock), with fresh
    // locks and count 0; the referenced records are referenced again.
    Reservation(const Reservation& other);
    Reservation& operator=(const Reservation&) = delete;
    // Releases the first occurrence and the partitions.
    ~Reservation() override;

    static constexpr QW_Type kType = 100;
    QW_Type sub_type() const override { return kType; }
    const char* type_name() const override { return "Reservation"; }

    // ---- the wire (ReservationWire.cpp; docs/wire.md, "Reservations")
    // Every field above, the alternates' machine lists, then the first
    // occurrence as a record of its own; the partitions stay home. Encoded
    // under the record's read lock, taken by the caller.
    int encode(QwStream& s) override;
    int decode(QW_Specification spec, QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int do_insert(QW_Specification spec, Element* e) override;
    // A received record without an id is refused.
    int verify_content() override;
    int routeValue(QwStream& s) override;
    // Makes received records of sub-type 100 Reservations (a program with a
    // class of its own registers that instead).
    static void registerFactory();
    // The first occurrence is encoded between its own read lock and unlock
    // (parent before occurrence).
    void contextReadLock(QwStream*) override { readLock("Reservation::contextReadLock"); }
    void contextUnLock(QwStream*) override { unlock("Reservation::contextUnLock"); }

    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;

    void writeLock(const char* caller);
    void readLock(const char* caller);
    void unlock(const char* caller);

    const string& id() const { return id_; }
    void setId(const string& id) { id_ = id; }

    // ---- setters, each under the write lock
    // Copies the other's data (read under its read lock first, so the two
    // locks are never held together).
    void setData(const Reservation& other);
    void setModeShared(bool on);
    void setModeRemoveOnIdle(bool on);
    void incrementReservationUpdateCount();
    // Releases the old partition, stores the new one with a reference; null
    // clears.
    void setReservationKsPartition(Context* partition);
    void setActualReservationStartTime(int64_t t);
    void setActualReservationEndTime(int64_t t);
    void setOccurrenceID(int32_t n);
    // The occurrence record now waiting, set up or active (a reference is
    // taken on it and the old one's released); null clears.
    void setFirstOccurrence(Reservation* occurrence);
    void addAlternate(int64_t time, const std::vector<string>& machines, Context* partition);
    // The alternate of that start goes (its partition released); false when
    // there is none.
    bool removeAlternate(int64_t time);
    // Every alternate goes.
    void clearAlternates();

    // Read under the caller's lock (or none when nobody else sees it).
    Context* ksPartition() const { return ks_partition_; }
    Reservation* firstOccurrence() const { return first_occurrence_; }
    const std::vector<Alternate>& alternates() const { return alternates_; }
    int64_t endTime() const { return start_time + duration; }
    // Whether the user may use the reservation: its owner, a listed user, or
    // a member of a listed group (by the system's user and group database).
    // Under the caller's read lock.
    bool canUse(const string& user) const;

    // The text of the record's fields, one line each, appended to out.
    string& to_string(string& out) override;

  private:
    // What setData and the copy take of a record: its data, with a
    // reference on each record it points to (the caller's to keep or give
    // back).
    struct Snapshot {
        ReservationFields fields;
        string id;
        Context* partition = nullptr;
        Reservation* first = nullptr;
        std::vector<Alternate> alternates;
    };
    static Snapshot take(const Reservation& r, const char* caller);
    // What the record pointed to before, released once its lock is given up.
    static void release(Context* partition, Reservation* first,
                        const std::vector<Alternate>& alternates, const char* label);

    string id_;
    Context* ks_partition_ = nullptr;
    Reservation* first_occurrence_ = nullptr;
    std::vector<Alternate> alternates_;
    // The schedule's text as received, until its first time arrives.
    string received_schedule_;
    // The alternates whose machine names were read (while a record is read).
    size_t alternateMachinesRead_ = 0;
};

// The names of a state ("WAITING" ... "COMPLETE", "UNKNOWN" for another
// number) and of the bits of a mode ("SHARED REMOVE_ON_IDLE", "NONE").
const char* reservation_state(int state);
string reservation_mode(int32_t mode);

// Splits an id into the reservation's own id and the occurrence number
// appended to it (host.rid.r.n); the number is -1 when there is none.
std::pair<string, int> cut_occurrence_id(const string& id);

// Orders of the reservation indexes: two reservations by id; a reservation
// against an id (a string*), where an occurrence id finds the reservation it
// belongs to; by start time and by end time, the id breaking ties.
int reservation_compare(void* a, void* b);
int reservation_id_compare(void* a, void* b);
int reservation_start_time_compare(void* a, void* b);
int reservation_end_time_compare(void* a, void* b);
