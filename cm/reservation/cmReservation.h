// The central manager's record of an advance reservation: the library's
// reservation (model/Reservation.h) with the steps bound to it, the machines
// it reserves that the central manager knows, the owner's and group's records
// that count it, and the schedd machine that owns it.
//
// A reservation and its machines point at each other: the reservation keeps
// the names of its machines (reserved_nodes, which may name machines nobody
// knows yet), the known ones in resnodespath (one reference each) with a bit
// per machine number in reservation_bitmap; each machine keeps the
// reservations that reserve it in its reservation_path (one reference each).
// A machine is in resnodespath exactly when its bit is set; a reservation
// that is not an occurrence record is then also in the machine's
// reservation_path. An occurrence record keeps its own names, index and
// bitmap but is never entered on a machine.
//
// Counting: a reservation that went through initializeCM has added one to
// its user's and group's cur_total_reservations and to
// cmReservation::cur_total_reservations. Callers of initializeCM and
// changeReservationOwnerGroup hold the Queues lock (the user and group
// records' counts have no lock of their own).
//
// Locks: the record's write lock (Reservation::writeLock) guards its fields,
// reserved_nodes and the bitmap; the three indexes lock themselves. The
// record's lock and a machine's are never held together: the operations on
// machines give the record's lock up before they call into a machine.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/BitArray.h"
#include "base/String.h"
#include "cm/records/RecordOrders.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "model/Reservation.h"
#include "util/BTreeManager.h"
#include "util/SimpleVector.h"

class GroupRec;
class Machine;
class ReservationAllocation;
class UserRec;

class cmReservation : public Reservation {
  public:
    // Logs "RES: A new cmReservation object has been created."
    cmReservation();
    explicit cmReservation(const string& id);
    // A copy of a reservation received from a schedd.
    explicit cmReservation(const Reservation& received);
    // Releases what its three indexes and the schedd machine hold (the
    // machines it still reserves, the bound steps).
    ~cmReservation() override;

    // Copies the other's data; the user and group records become null until
    // initializeCM runs, and the first occurrence counts again.
    void setData(Reservation* other);
    // Finds the schedd machine, takes the records given (or the daemon's of
    // the owner and group) and counts the reservation in them and in
    // cur_total_reservations.
    void initializeCM(UserRec* user, GroupRec* groupRec);
    // Under the write lock: a non-empty owner (group) moves the count from
    // the old record to the one given and replaces name and record.
    void changeReservationOwnerGroup(const string& owner, UserRec* user, const string& group,
                                     GroupRec* groupRec);
    // Whether it was counted (initializeCM ran).
    bool counted() const { return counted_; }

    // Makes received reservation records cmReservations.
    static void registerFactory();
    // A recurring reservation's new first occurrence record: a copy of this
    // record's data marked as an occurrence, numbered n (its id gains ".n")
    // unless n is -1, replacing (and releasing) the one before. Answers 0.
    // Defined with the entry (ReservationEntry.cpp).
    int createFirstOccurrence(int n);

    // ---- the life cycle (ReservationLifeCycle.cpp); callers hold the
    // Queues lock
    // The only way a state changes: stores it, then by the new state holds
    // the reserved machines (SETUP, which also sets the reservation up, and
    // ACTIVE), gives them back (ACTIVE_SHARED, COMPLETE) or cancels it; the
    // counts go once when it is cancelled or completes.
    void setReservationStatus(int state);
    // The machines' readiness, the invading steps preempted; a mail when
    // anything is not ready.
    void setupReservation();
    // Preempts the preemptable steps that would run into the reservation;
    // answers the ids of the nonpreemptable ones, each followed by "\n".
    string preemptInvadingSteps();
    // A provisioning reservation's shared provisioning machines leave the
    // server path; the caller holds no Queues lock ("serverpath" comes
    // before it).
    void updateProvisionNode();
    // The mails to the administrators and the owner, composed now and sent
    // when the Queues lock is given up (ReservationMail::flush).
    void setupErrorMail(const std::vector<int>& availability, const string& invading,
                        const string& ks);
    // The Kestrane components of the reservation's partition that the
    // machine lacks or that are not up, as the owner's mail lists them;
    // empty when all are up or the reservation holds none
    // (KestraneReservations.cpp).
    string checkKsResources();
    void modeResetMail(int old_mode);
    void reservationRemoveMail();

    // ---- the machines (their own write locks, never with the record's)
    // A null machine is logged and changes nothing. The name joins
    // reserved_nodes unless it is there; the machine joins resnodespath and
    // the bitmap unless it is there; then, unless this is an occurrence
    // record, the reservation joins the machine's reservation_path.
    void addMachine(cmMachine* machine);
    // Known names (Machine::find_machine) are added with addMachine; an
    // unknown name is only appended to reserved_nodes.
    void addMachines(const std::vector<string>& names);
    void addMachines(SimpleVector<cmMachine*>* machines);
    // removeAllMachines, reserved_nodes emptied, addMachines of the vector.
    void replaceMachines(SimpleVector<cmMachine*>* machines);
    // A machine whose name is not reserved is left alone. keep_name 0 takes
    // the name out of reserved_nodes too. A machine in resnodespath leaves
    // it and the bitmap, and (not for an occurrence record) the reservation
    // leaves the machine's reservation_path.
    void removeMachine(cmMachine* machine, int keep_name);
    void removeMachines(SimpleVector<cmMachine*>* machines);
    // Every known machine of reserved_nodes, last first, with keep_name 1:
    // the names stay.
    void removeAllMachines();
    // Whether reserved_nodes holds the name; under the read lock.
    bool namesMachine(const string& machine);

    // ---- the steps bound to it (ReservationSteps.cpp; see ReservationSteps.h)
    // Grants the step's request: the default method when it has none (firm
    // with BIND_FIRM in the mode, else soft), reservation_id the requested
    // occurrence or this reservation, the request cleared, filed, and the
    // JobBind order sent.
    void bind_step(cmStep* step);
    // Lists the step in bound_steps (a terminated one leaves it) and files
    // it by state; a step of another reservation is logged and left alone.
    void enqueue_step(cmStep* step);
    // Takes the step out of reswaitpath or resrunningstepspath; it stays in
    // bound_steps.
    void dequeue_step(cmStep* step);
    // Out of bound_steps.
    void unbind_step(cmStep* step);
    // At the reservation's removal: every bound step unbound, the waiting
    // ones filed again as ordinary steps, each schedd told.
    void unbind_all_steps();

    // The reservation's allocation on the timeline while it holds its
    // machines (set up or active, its first occurrence counted), new for the
    // caller with a reference on the record and on each machine of its
    // resnodespath; else null. A recurring reservation answers for its
    // current occurrence (the first occurrence record), none without one.
    // An active shared reservation holds nothing.
    ReservationAllocation* activeAllocation();

    // A kept allocation for the alternate occurrence starting at start: on
    // the named machines (names no machine bears are skipped) or on the
    // partition, new for the caller with a reference on the record and on
    // each. The caller lists it in the cycle's resource allocations.
    ReservationAllocation* keptAllocation(int64_t start, const std::vector<string>* hosts,
                                          Context* partition);

    // The record's text, then the bitmap and the three indexes' counts; the
    // caller holds the record's lock (read).
    string& to_string(string& out) override;

    // ==== fields, in this order
    // The bound steps that wait (by priority) and that run, one reference
    // each.
    BTreeManager<cmStep, cmStep> reswaitpath{step_prio_compare, "reswaitpath"};
    BTreeManager<cmStep, cmStep> resrunningstepspath{step_compare, "resrunningstepspath"};
    // The reserved machines the central manager knows, one reference each.
    BTreeManager<cmMachine, cmMachine> resnodespath{machine_index_compare, "resnodespath"};
    // Bit n set: the machine numbered n is in resnodespath.
    BitArray reservation_bitmap;
    UserRec* owner_rec = nullptr;   // not owned; null until initializeCM
    GroupRec* group_rec = nullptr;  // not owned; null until initializeCM
    // The machine record of the schedd host, with a reference.
    Machine* schedd_machine = nullptr;
    // Whether a recurring reservation's first occurrence counts on the
    // timeline (the availability space reads it).
    bool include_first_occurrence = true;

    // The counted reservations of the cluster.
    static std::atomic<uint32_t> cur_total_reservations;

  private:
    void created();
    // This record's allocation when it is set up or active; the caller holds
    // its lock.
    ReservationAllocation* allocationWhileHeld();
    bool counted_ = false;
    // Takes the count away once, when it still counts.
    void uncount(const char* fn);
};

// Writes the text of every reservation of the daemon's index, in index
// order, into the file at path, when debug category 0x400000 is on; else
// does nothing. The file is made for the daemon's user alone and never
// opened through a link.
void print_cmReservation(const char* path);
