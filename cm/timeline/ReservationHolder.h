// A reservation on the timeline: its allocation (ReservationAllocation, an
// entry of the cycle's resource allocation list or a holder's own) and its
// holder in the availability space. The allocation holds one reference on
// the reservation record and on each of its machines, and knows of the
// record what the timeline reads: its id, its occurrence's start, the setup
// lead before it and its duration. The records themselves live in
// cm/reservation/, above the timeline; they make these.
//
// The holder charges and frees one unit of each machine's reservation use
// over its range, taking the machines' locks in vector order.
#pragma once

#include <cstdint>

#include "base/String.h"
#include "cm/records/StepNeighbours.h"
#include "cm/timeline/ResourceUpdatingContainer.h"
#include "util/SimpleVector.h"

class Context;
class cmMachine;
class cmReservation;

class ReservationAllocation : public ResourceAllocation {
  public:
    // Takes a reference on the reservation (a counted record) and on each
    // machine.
    ReservationAllocation(Context* reservation, const string& id, int64_t start, int64_t setupLead,
                          int duration, const SimpleVector<cmMachine*>& machines);
    // Releases every reference.
    ~ReservationAllocation() override;

    // The start less the setup lead: the machines are held from then on.
    int64_t getStartTime() override;
    // start + duration; 2147483647 past that.
    int64_t expectedEndTime() override;
    ResourceUpdatingContainer* createResourceUpdatingContainer() override;

    const string& reservationId() const { return id_; }
    SimpleVector<cmMachine*>& machines() { return machines_; }
    Context* reservation() const { return reservation_; }
    // The Kestrane partition the allocation holds (with a reference), or null.
    Context* partition() const { return partition_; }
    void setPartition(Context* partition);

    char keep = 0;

  private:
    Context* reservation_;
    Context* partition_ = nullptr;
    string id_;
    int64_t setupLead_;
    int duration_;
    SimpleVector<cmMachine*> machines_;
};

// The reservation allocation of the list for the reservation of that id
// (an occurrence's id finds its reservation's) whose occurrence starts at
// start, or null.
ReservationAllocation* findReservationAllocation(SimpleVector<ResourceAllocation*>& list,
                                                 const string& id, int64_t start);

class ResourceUpdatingCMReservationContainer : public ResourceUpdatingContainer {
  public:
    ResourceUpdatingCMReservationContainer(ReservationAllocation* a, int64_t end, bool owns)
        : owns_allocation(owns), allocation_(a), end_(end) {}
    // Deletes the allocation when it owns it.
    ~ResourceUpdatingCMReservationContainer() override;

    int64_t getStartTime() override;
    int64_t getExpectedEndTime() override { return end_; }
    string name() override;
    int type() override { return RESERVATION; }
    void dprintfMe() override;
    ReservationAllocation* allocation() const { return allocation_; }
    // The holder of the reservation's occurrence that starts at start.
    bool holdsOccurrence(const string& id, int64_t start) const;
    // The same for the record (defined with the record, cm/reservation/).
    bool holdsOccurrenceOf(cmReservation* r) const;

    bool owns_allocation;

  protected:
    int defaultFirst() override;
    void ledger(bool increase) override;

  private:
    ReservationAllocation* allocation_;
    int64_t end_;
};
