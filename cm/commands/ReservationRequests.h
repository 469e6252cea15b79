// The reservation requests: MakeReservation (123), which a schedd forwards
// once it numbered a user's request, and ChangeReservation (124), which the
// change command sends. Each handler reads its record (the reception), then
// checks the request against the cluster's, the owner's and the group's
// limits before anything is made or changed; a refusal is answered with its
// code (one int and the end of the record) and changes nothing.
//
// Who may send: only a schedd of the configuration sends 123 (the command
// table's row); its owner and administrator fields are the schedd's word
// about its own verified client. 124 comes from any verified user.
//
// Locks: the reception takes none; the change reception's wait for a job
// step gives the thread-control lock up while it pauses. The checks run
// under "Cloudserverpath" and "serverpath" (read), the Queues lock (write)
// and "JobStartPreemptCollection" (write), in that order; checkRequest adds
// "global_reservation_path.lock" (read) and a step's write lock.
#pragma once

#include <cstdint>

#include "api/ReservationParms.h"
#include "base/String.h"
#include "cm/commands/UserCommand.h"
#include "util/Vector.h"

class GroupRec;
class UserRec;
class cmReservation;
class cmStep;

// The answer codes of the reservation requests.
namespace reservation_rc {
constexpr int LIMIT_EXCEEDED = -1;
constexpr int TOO_CLOSE = -2;
constexpr int REQUEST_NOT_RECEIVED = -5;
constexpr int GROUP_LIMIT_EXCEEDED = -6;
constexpr int USER_LIMIT_EXCEEDED = -7;
constexpr int NO_KESTRANE = -13;
constexpr int NOT_BACKFILL = -14;
constexpr int NO_SUCH_STEP = -15;
constexpr int NO_SUCH_RESERVATION = -17;
constexpr int REQUEST_DATA_NOT_VALID = -18;
constexpr int NO_PERMISSION = -19;
constexpr int TOO_LONG = -20;
constexpr int CANCELED_OR_COMPLETE = -21;
constexpr int COSCHEDULED_STEP = -32;
constexpr int EXPIRE_TOO_LONG = -37;
constexpr int OCCURRENCE_OVERLAP = -39;
constexpr int SOFT_BINDING_RECURRING = -40;
constexpr int SCALE_ACROSS_STEP = -41;
// The log name of a code ("RESERVATION_TOO_CLOSE", ...; "" for one without).
const char* name(int code);
}  // namespace reservation_rc

class MakeReservationInboundTransaction : public UserCommand {
  public:
    MakeReservationInboundTransaction(QwStream* stream, Machine* machine);
    ~MakeReservationInboundTransaction() override;

    void do_command() override;

    // 0 when the request was read, -1 otherwise.
    int receiveRequestfromSchedd();
    // 0 or an answer code; sets answer.
    int checkRequest();
    int checkLimits();

    // ---- what the reception keeps of the request
    int64_t start_time = 0;
    int32_t duration = 0;
    int32_t request_type = 0;
    int32_t number_of_nodes = 0;
    int32_t number_of_ks_cnodes = 0;
    Vector<string> node_list;
    string job_step;
    int32_t mode = 0;
    Vector<string> users;
    Vector<string> groups;
    string qw_group;
    string owner;
    int32_t administrator = 0;
    string schedd_host;
    string submit_host;
    int32_t reservation_number = 0;
    int64_t expiration = 0;
    string schedule;  // empty: a one-time request
    int32_t provisioning = 0;
    string machine_type;
    string reservation_id;  // schedd host "." number ".r"

    int answer = 0;
    UserRec* user_rec = nullptr;    // set by checkLimits
    GroupRec* group_rec = nullptr;  // set by checkLimits
    bool duplicate = false;
    bool kestrane = false;

    bool recurring() const { return !schedule.empty(); }

  private:
    // The recurring request's occurrences must not overlap one another.
    int checkOccurrences();
};

class ChangeReservationInboundTransaction : public UserCommand {
  public:
    // How often and how long the reception waits for a named job step.
    static constexpr int kStepTries = 10;
    static constexpr int kStepPauseMillis = 1000;

    ChangeReservationInboundTransaction(QwStream* stream, Machine* machine);
    ~ChangeReservationInboundTransaction() override;

    void do_command() override;

    // 0 when the request was read, -1 otherwise.
    int receiveRequestfromAPI();
    // 0 or an answer code; sets answer. target (and, for a change aimed at
    // a first occurrence, recurring_res) are set before.
    int checkLimits();

    // ---- what the reception keeps of the request
    string reservation_id;
    int32_t request_type = -1;
    string job_step;
    Vector<string> node_list;
    Vector<string> users;
    Vector<string> groups;
    string owner;
    int32_t owner_mark = -1;
    string qw_group;
    int32_t group_mark = -1;
    int32_t duration_mark = -1;
    int32_t duration = 0;
    int64_t expiration = 0;
    string schedule;
    bool first_occurrence = false;

    int answer = 0;
    UserRec* user_rec = nullptr;
    GroupRec* group_rec = nullptr;
    // The record being changed and, for a change of a first occurrence, the
    // recurring reservation; each with a reference, released by the
    // destructor.
    cmReservation* target = nullptr;
    cmReservation* recurring_res = nullptr;
    // The step the reception waited for was found at this try (0: not).
    int step_found_at = 0;

  private:
    // Sets target (and recurring_res) from the request's id; false when no
    // such reservation exists.
    bool findTarget();
};
