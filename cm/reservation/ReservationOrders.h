// What the central manager tells a schedd about the reservations it owns and
// the steps bound to them: ChangeReservation (124) carries the whole
// reservation whenever it changes here, RemoveReservation (125) what the
// schedd needs to close it (its id, actual end, type and the occurrences
// that ended), and JobBind (126) a step's binding after each change of it.
// Each is one record, routed with 3 and 2 in the route word's variant
// fields, answered by one int that is read and not judged; delivery and the
// retries are the machine queue's (docs/wire.md, "Reservation orders").
//
// The reservation orders hold one reference on their reservation from
// construction to destruction and encode it under its read lock when they
// run, so a schedd always learns the reservation as it is when the order is
// sent, not when it was queued; only the occurrences a RemoveReservation
// names are those of when it was made (the removal queue forgets them once
// it has filed the reservation, which may come first).
#pragma once

#include <cstdint>
#include <vector>

#include "base/String.h"
#include "trans/OutboundTransAction.h"

class Reservation;
class cmReservation;
class cmStep;

class ChangeReservationOutboundTransaction : public OutboundTransAction {
  public:
    explicit ChangeReservationOutboundTransaction(cmReservation* r);
    ~ChangeReservationOutboundTransaction() override;
    void do_command() override;
    cmReservation* reservation() const { return reservation_; }

  private:
    cmReservation* reservation_;
};

class RemoveReservationOutboundTransaction : public OutboundTransAction {
  public:
    explicit RemoveReservationOutboundTransaction(Reservation* r);
    ~RemoveReservationOutboundTransaction() override;
    void do_command() override;
    Reservation* reservation() const { return reservation_; }

  private:
    Reservation* reservation_;
    // Its HistoryPendingOccurrences when the order was made.
    std::vector<int32_t> history_;
};

// The step id, the reservation id (empty: unbound) and the binding method.
class JobBindOutboundTransaction : public OutboundTransAction {
  public:
    JobBindOutboundTransaction(const string& stepId, const string& reservationId, int method);
    void do_command() override;
    const string& stepId() const { return stepId_; }
    const string& reservationId() const { return reservationId_; }
    int method() const { return method_; }

  private:
    string stepId_;
    string reservationId_;
    int method_;
};

// Queue the order on the schedd queue of the reservation's schedd host (the
// machine record is made when there is none yet); a reservation without a
// schedd host, or a host no record can be made for, is logged and sends
// nothing.
void sendReservationData(cmReservation* r);
void sendReservationRemoveOrder(Reservation* r);
// The step's current binding to its schedd (the job's schedd host); the
// caller holds the step's lock or the only reference to it.
void sendJobBindInfo(cmStep* step);
