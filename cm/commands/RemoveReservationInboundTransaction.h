// RemoveReservation (125): removes reservations named by id (an id may name
// one occurrence of a recurring reservation, "all" alone names every one),
// or chosen by users, hosts, groups and Kestrane base partitions; a begin
// and an end time choose a range of a recurring reservation's occurrences.
// The request is acknowledged with 0 as soon as it is read (-14 under
// another scheduler than the backfill one, -5 for a record that does not
// read, -19 for a connection without a verified user); what was removed,
// and what was refused and why, goes to the log.
//
// A reservation, or a whole recurring series, is cancelled: out of its
// timed queues and the active index, onto the removal queue, its schedd
// ordered to remove it. Chosen occurrences of a series are cancelled, the
// schedd told which, and the series goes on with its next occurrence that
// is not cancelled. Only a reservation's owner or an administrator removes
// it; what the request asks of a reservation it may not remove changes
// nothing of that reservation.
//
// Locks: the Queues lock (write) for the whole selection and removal;
// inside it "global_reservation_path.lock" (read) for the walk of a
// selection, then one reservation's own lock at a time.
#pragma once

#include <vector>

#include "cm/commands/UserCommand.h"

class QwRemoveReservationParms;
class cmReservation;

class RemoveReservationInboundTransaction : public UserCommand {
  public:
    // The most occurrences a range of a request may cancel.
    static constexpr int kMaxOccurrences = 4096;

    using UserCommand::UserCommand;
    // Hands the work left to the dispatch thread.
    ~RemoveReservationInboundTransaction() override;

    void do_command() override;

  private:
    // A reservation taken by the request: the whole of it, or the
    // occurrences named.
    struct Taken {
        cmReservation* reservation = nullptr;  // with a reference
        bool whole = true;
        std::vector<int> occurrences;
    };

    void select(QwRemoveReservationParms& p);
    void takeById(const string& id);
    // The answer once the selection is made: 0, or for ids that name only
    // others' reservations -19, for ids none of which exists -17.
    int namedAnswer(const QwRemoveReservationParms& p);
    void remove(Taken& t, int64_t begin, int64_t end);
    void removeRecurring(Taken& t, int64_t begin, int64_t end);
    // Out of the three timed queues and the active index, logged.
    void takeOffQueues(cmReservation* r);
    // CANCEL, one more update, logged.
    void cancel(cmReservation* r);
    bool mayRemove(cmReservation* r);
    Taken* taken(cmReservation* r);

    bool isAdmin_ = false;
    std::vector<Taken> taken_;
    int missing_ = 0;  // ids named that no reservation has
};
