// An advance reservation of machines. Here is its least form, what the
// machine record needs of it: its identifier and its labelled reference
// count (a Context's); the reservation's times, users and machine lists come
// with the reservations themselves.
#pragma once

#include <cstdint>
#include <vector>

#include "base/String.h"
#include "util/Context.h"

class ReservationAllocation;
class cmMachine;

class cmReservation : public Context {
  public:
    cmReservation() = default;
    explicit cmReservation(const string& id) : id_(id) {}
    // Releases the machines it holds.
    ~cmReservation() override;

    QW_Type sub_type() const override { return 100; }
    const char* type_name() const override { return "Reservation"; }

    // The machines the reservation asks for, by name, and the ones that
    // joined it (reserved_nodes by name, reserved_machines with a reference
    // each), both under the reservation's record lock.
    std::vector<string> machine_list;
    std::vector<string> reserved_nodes;
    std::vector<cmMachine*> reserved_machines;
    // Whether machine_list names the machine; under the record lock (read).
    bool namesMachine(const string& machine);
    // Under the record lock (write): the machine joins reserved_nodes and
    // reserved_machines unless it is there.
    void addMachine(cmMachine* machine);

    const string& id() const { return id_; }
    void setId(const string& id) { id_ = id; }

    // A recurring reservation's current occurrence: its id, its number and
    // its state (0 while it waits to be set up).
    string occurrenceId;
    int occurrenceNumber = 0;
    int occurrenceState = 0;

    // States (0 WAITING, 1 SETUP, 2 ACTIVE, 3 ACTIVE_SHARED, 4 CANCEL,
    // 5 COMPLETE) and the times the timeline reads: the start, the seconds
    // before it at which the machines are held, the duration.
    enum State : int { WAITING = 0, SETUP = 1, ACTIVE = 2, ACTIVE_SHARED = 3, CANCEL = 4,
                       COMPLETE = 5 };
    int state = WAITING;
    int64_t startTime = 0;
    int64_t setupLead = 0;
    int duration = 0;
    // Whether a recurring reservation's first occurrence counts on the
    // timeline.
    bool includeFirstOccurrence = true;

    // The reservation's allocation on the timeline while it holds its
    // machines (set up or active, counted), new for the caller with a
    // reference on this record and on each reserved machine; else null. An
    // active shared reservation holds nothing. Takes the record lock (read).
    ReservationAllocation* activeAllocation();

  private:
    string id_;
};

// Orders two reservations by identifier (strcmpx).
int reservation_compare(void* a, void* b);
