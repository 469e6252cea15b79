// The reservation requests: MakeReservation (123), which a schedd forwards
// once it numbered a user's request, and ChangeReservation (124), which the
// change command sends. Each handler runs one fixed sequence, stopping at the
// first step that answers a code: the reception of its record, the checks of
// the request and of the cluster's, the owner's and the group's limits, the
// preparation of the virtual timeline for the reservation's window
// (ReservationSpace.cpp), the selection of its machines (or Kestrane
// partition) with the alternate resources of a recurring reservation's
// later occurrences, and then the making (MakeReservation.cpp) or the change
// (ChangeReservation.cpp, the checks in ChangeReservationChecks.cpp). The
// answer is one int (0 or a code of reservation_rc), written once; a refused
// request changes nothing.
//
// Who may send: only a schedd of the configuration sends 123 (the command
// table's row), relaying the user its own client proved to be: the request
// carries that user's id before its record, and the owner and the
// administrator mark are that user's as this daemon knows it, never the
// record's word. 124 comes from any verified user, who is the requester.
//
// Locks: the reception takes none; the change reception's wait for a job
// step gives the thread-control lock up while it pauses. The rest runs
// under "Cloudserverpath" (read), "serverpath" (write: the virtual timeline
// it rebuilds is the cycle's), the Queues lock (write) and
// "JobStartPreemptCollection" (write), in that order; the resource rebuild
// gives the last up around itself. Inside: "global_reservation_path.lock"
// (read) around the lookups and walks, a step's lock, a machine's lock, a
// reservation's own lock, one at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/ReservationParms.h"
#include "base/String.h"
#include "cm/commands/UserCommand.h"
#include "model/RecurringSchedule.h"
#include "util/SimpleVector.h"
#include "util/Vector.h"

class Context;
class GroupRec;
class Hard;
class ReservationAllocation;
class UserRec;
class cmMachine;
class cmReservation;
class cmStep;
template <class T, class K>
class BTreeManager;

// The answer codes of the reservation requests.
namespace reservation_rc {
constexpr int LIMIT_EXCEEDED = -1;
constexpr int TOO_CLOSE = -2;
constexpr int NOT_CREATED = -3;
constexpr int REQUEST_NOT_RECEIVED = -5;
constexpr int GROUP_LIMIT_EXCEEDED = -6;
constexpr int USER_LIMIT_EXCEEDED = -7;
constexpr int NO_SUCH_MACHINE = -11;
constexpr int MACHINE_NOT_AVAILABLE = -12;
constexpr int NO_RESOURCES = -13;
constexpr int NO_KESTRANE = -13;
constexpr int NOT_BACKFILL = -14;
constexpr int NO_SUCH_STEP = -15;
constexpr int STEP_NOT_IDLE = -16;
constexpr int NO_SUCH_RESERVATION = -17;
constexpr int REQUEST_DATA_NOT_VALID = -18;
constexpr int NO_PERMISSION = -19;
constexpr int TOO_LONG = -20;
constexpr int CANCELED_OR_COMPLETE = -21;
constexpr int COSCHEDULED_STEP = -32;
constexpr int EXPIRE_TOO_LONG = -37;
constexpr int NO_NEXT_OCCURRENCE = -38;
constexpr int OCCURRENCE_OVERLAP = -39;
constexpr int SOFT_BINDING_RECURRING = -40;
constexpr int SCALE_ACROSS_STEP = -41;
// Steps were named, but none of them would change (bound so already, not
// bound, not idle, ended).
constexpr int NOTHING_TO_CHANGE = -42;
// A reservation for a job step that is not longer than the step's
// wall-clock limit: the step could never run inside it.
constexpr int SHORTER_THAN_STEP = -43;
// The log name of a code ("RESERVATION_TOO_CLOSE", ...; "" for one without).
const char* name(int code);
}  // namespace reservation_rc

// What the make and the change share: the locks, the preparation of the
// virtual timeline, the walk of a recurring reservation's later occurrences
// for alternate resources, and the binding of the steps that asked for the
// reservation.
class ReservationRequest : public UserCommand {
  public:
    // The most entries a request's list may hold (hosts, users, groups).
    static constexpr int kMaxListEntries = 65536;

    ReservationRequest(QwStream* stream, Machine* machine);
    // Deletes selected_machines (not the machines), releases ks_partition,
    // the job step and the alternate partitions, and hands the work left to
    // the dispatch thread.
    ~ReservationRequest() override;

    // The level a machine must reach for the requester: 3 for an
    // administrator, 4 for anyone else.
    int who_can_reserve() const;
    // Whether a list of a request stays within kMaxListEntries (logged
    // when not).
    static bool boundedList(const char* fn, const char* what, int size);
    // The entries of a request's list, as a reservation keeps them.
    static std::vector<string> names(const Vector<string>& v);

    int return_code = 0;
    int isQWadmin = 0;
    // The job step of a request by job step, with a reference.
    cmStep* step = nullptr;
    bool ks_request = false;
    // The selection (the first occurrence's for a recurring reservation);
    // owned, the machines not held.
    SimpleVector<cmMachine*>* selected_machines = nullptr;
    // The Kestrane partition selected, with a reference.
    Context* ks_partition = nullptr;
    // The preparation's and the alternate search's working fields.
    std::vector<cmReservation*> mismatch_reservations;  // not held
    std::vector<cmReservation*> overlap_reservations;   // not held
    int newVS = -1;
    int64_t max_search_end_time = 0;
    // The later occurrences that hold other resources than the first: their
    // starts, and for each the machines' names or the partition (held).
    std::vector<int64_t> alternate_times;
    std::vector<std::vector<string>> alternate_host_lists;
    std::vector<Context*> alternate_partitions;
    // The machines a selection takes its candidates from, and the machine
    // type they must meet.
    BTreeManager<cmMachine, cmMachine>* machine_path = nullptr;
    string machine_type;

  protected:
    // The steps of a make or a change (ReservationSpace.cpp), each taken only
    // when the one before it answered 0: the request checked, its limits,
    // the resource space prepared, the machines and the Kestrane resources
    // selected, and the reservation made or changed (applyRequest); then the
    // backfill's reservation space cleared. The caller holds the sequence
    // locks; the outcome is return_code.
    void runRequestSteps();
    virtual int checkRequest() = 0;
    virtual int checkLimits() = 0;
    virtual int prepareResourceSpaceForSelectResources() = 0;
    virtual int selectMachines() = 0;
    virtual int selectKestraneResources() = 0;
    virtual int applyRequest() = 0;

    // The four locks of the sequence, and the fast-path interrupt switched
    // off while they are held; given back in reverse.
    class SequenceLocks {
      public:
        explicit SequenceLocks(const char* who);
        ~SequenceLocks();
        SequenceLocks(const SequenceLocks&) = delete;
        SequenceLocks& operator=(const SequenceLocks&) = delete;

      private:
        const char* who_;
        Hard* hard_ = nullptr;
    };

    // The backfill scheduler; null under another one.
    static Hard* hard();
    // Whether a listed machine has provision_node = NONE.
    static bool provisionNodeNone(const Vector<string>& hosts);
    // Whether the backfill scheduler runs; under another one the request is
    // refused (logged for cmd, answered NOT_BACKFILL).
    bool backfillOrRefuse(const char* cmd);
    // A time as ctime_r gives it (ending in a newline).
    static std::string ctimeText(int64_t t);
    // The step's lock for read, promotable.
    static void lockPromotable(cmStep* step, const char* fn);
    // The distinct machines (by number) where the scheduler would place the
    // step now for a reservation (the reservation machine index's
    // candidates); null for a Kestrane step or one that cannot be placed.
    // The caller holds the step's lock.
    static SimpleVector<cmMachine*>* selectMachinesForStep(cmStep* step);
    // The user and group records of a name (made on first use).
    static UserRec* userRecord(const string& name);
    static GroupRec* groupRecord(const string& name);

    // ---- the virtual timeline (ReservationSpace.cpp)
    // Rebuilds the resources and the timeline from now, leaving out the
    // reservation of id (null: none), with the job-start collection's lock
    // given up around it.
    void rebuildResources(const string* id, const char* fn);
    // The reservations waiting in [begin, end) enter the timeline and a new
    // space opens at begin: newVS, current, and the last space before end.
    void openOneTimeSpace(int64_t begin, int64_t end, const string* id);
    // A recurring request against every reservation of the index but the one
    // of skipId: recurring ones whose occurrences meet it are charged in the
    // new space, waiting one-time ones that it interrupts get spaces of
    // their own; the new space opens at spaceStart and the selection that
    // follows sees every space from it to the end. make: the make's walk
    // bounds and messages.
    void openRecurringSpace(const RecurringSchedule& schedule, int64_t firstStart, int64_t lead,
                            int64_t duration, int64_t expiration, int64_t spaceStart,
                            const string* skipId, bool make);
    // The position before the first space at or after end (0 when that is
    // the first; the last when none is that late).
    static int lastInterferingSpace(int64_t end);

    // ---- the alternate search (ReservationSpace.cpp)
    // A selection for one window: machines (new, owned by the caller) or a
    // partition (held for the caller); first: the first occurrence's.
    struct Choice {
        SimpleVector<cmMachine*>* machines = nullptr;
        Context* partition = nullptr;
    };
    virtual Choice selectForWindow(int64_t begin, int64_t end, bool first) = 0;
    // The walk of the later occurrences once the whole timeline had no
    // room: the first occurrence's window [firstBegin, firstEnd) is
    // selected for alone, then each later occurrence whose window holds a
    // space of another reservation. 0, -13 or -38 (then the selection and
    // the alternates are dropped). who names the transaction in the
    // failure message.
    int searchAlternates(const RecurringSchedule& schedule, int64_t firstBegin, int64_t firstEnd,
                         int64_t lead, int64_t duration, int64_t expiration,
                         const string* excludeId, const char* who);
    void clearAlternates();
    // selected_machines deleted, else ks_partition released.
    void dropSelection();

    // ---- what making and changing share (ReservationSpace.cpp)
    // Binds the steps that asked for r with the request: every step of the
    // job when the named one asked for "MAKERES" or is recurring, else only
    // it. id is the bound id given to each; cmd names the command in the
    // messages.
    void bindRequestingSteps(cmReservation* r, const string& id, const char* cmd);
    // The ends of a Kestrane selection; cmd names the command in the log.
    // A failed search for alternates (rc) is logged and dropped: the
    // partition it dropped is what answers.
    void dropAlternatesFailure(int rc, const char* cmd);
    // NO_RESOURCES without a partition; return_code, logged.
    int kestraneSelectionAnswer(const char* cmd);
    // The partition (held) a Kestrane request of kind type (by job step, or
    // by cnodes compute nodes) gets in [begin, end) leaving out the
    // reservation exclude; null for another kind or when none fits.
    Context* kestraneChoice(int type, int cnodes, int64_t begin, int64_t end,
                            cmReservation* exclude, int who);
};

class MakeReservationInboundTransaction : public ReservationRequest {
  public:
    MakeReservationInboundTransaction(QwStream* stream, Machine* machine);
    ~MakeReservationInboundTransaction() override;

    void do_command() override;

    // The user the relaying schedd proved its client to be, read before the
    // request's record: false (logged) when it does not read or names no
    // user of this machine. Sets relayed_user and isQWadmin.
    bool receiveRelayedRequester();
    // 0 when the request was read, -1 otherwise.
    int receiveRequestfromSchedd();
    // 0 or an answer code; sets return_code.
    int checkRequest() override;
    bool checkRequestedStep(const char* fn);
    int checkLimits() override;
    int prepareResourceSpaceForSelectResources() override;
    int selectMachines() override;
    int selectKestraneResources() override;
    int selectAltResourceForRecurringReservation(int who);
    // 0, or -3 when the record cannot be made; on success it answers.
    int makeReservation();
    int applyRequest() override { return makeReservation(); }

    // ---- what the reception keeps of the request
    int64_t start_time = 0;
    int32_t duration = 0;
    int32_t data_type = 0;
    int32_t number_of_nodes = 0;
    int32_t number_of_ks_cnodes = 0;
    Vector<string> node_list;
    string job_step;
    int32_t mode = 0;
    Vector<string> users;
    Vector<string> groups;
    string owner_group;
    string owner;
    string schedd_host;
    string submit_host;
    int32_t reservation_number = 0;
    int64_t expiration = 0;
    string schedule;  // empty: a one-time request
    RecurringSchedule recurring_schedule;
    int32_t provision_flag = 0;
    string reservation_id;  // schedd host "." number ".r"
    // The start of the first occurrence (checkRequest): start_time, or for
    // a recurring request its schedule's first start.
    int64_t first_start = 0;
    // The relayed user (receiveRelayedRequester); empty until then.
    string relayed_user;
    // The names of the relayed user's groups on this machine, the primary
    // one first: the owning groups the user may name.
    std::vector<std::string> relayed_groups;

    UserRec* user_record = nullptr;    // set by checkLimits
    GroupRec* group_record = nullptr;  // set by checkLimits
    bool duplicate = false;

    bool recurring() const { return !schedule.empty(); }

  protected:
    Choice selectForWindow(int64_t begin, int64_t end, bool first) override;

  private:
    // The recurring request's occurrences must not overlap one another.
    int checkOccurrences();
    // The setup lead of the cluster.
    static int64_t setupLead();
};

class ChangeReservationInboundTransaction : public ReservationRequest {
  public:
    // How often and how long the reception waits for a named job step.
    static constexpr int kStepTries = 10;
    static constexpr int kStepPauseMillis = 1000;

    ChangeReservationInboundTransaction(QwStream* stream, Machine* machine);
    ~ChangeReservationInboundTransaction() override;

    void do_command() override;

    // 0 when the request was read, -1 otherwise.
    int receiveRequestfromAPI();
    // The request against the reservation (ChangeReservationChecks.cpp):
    // sets target (and recurring_res) and what the later steps read.
    int checkRequest() override;
    // 0 or an answer code; sets return_code. target (and, for a change aimed
    // at a current occurrence, recurring_res) are set before.
    int checkLimits() override;
    int prepareResourceSpaceForSelectResources() override;
    SimpleVector<cmMachine*>* hostList(Vector<string>& hosts, cmReservation* existing, int who,
                                       const string& mt);
    int selectForRecurring(int who, Vector<string>& reserved, const string& id);
    int selectMachines() override;
    int selectKestraneResources() override;
    int selectAltResourceForRecurringReservation(int who);
    // Applies the change and answers 0.
    int changeReservation();
    int applyRequest() override { return changeReservation(); }

    // ---- what the reception keeps of the request
    string reservation_id;
    int32_t start_change = -1;
    int64_t start_value = 0;
    int64_t new_start_time = 0;
    int32_t duration_mark = -1;  // duration_change: -1, 2 absolute, 3 relative
    int32_t duration_value = 0;
    // The duration after the change (checkRequest); the request's value
    // until then.
    int32_t duration = 0;
    int32_t resource_change_type = -1;
    int32_t number_of_nodes = 0;
    int node_count = 0;
    int32_t number_of_ks_cnodes = 0;
    Vector<string> host_list;
    Vector<string> resulting_hosts;
    string job_step;
    int32_t shared_change = -1;
    int32_t remove_on_idle_change = -1;
    int32_t users_change = 0;
    Vector<string> users;
    int32_t groups_change = 0;
    Vector<string> groups;
    int32_t group_mark = -1;  // group_change
    string qw_group;          // new_group
    int32_t owner_mark = -1;  // owner_change
    string owner;             // new_owner
    string requester;
    int64_t expiration = 0;
    bool expiration_given = false;
    int32_t binding_change = 0;
    bool first_occurrence = false;  // single_occurrence
    string schedule;
    RecurringSchedule recurring_schedule;
    bool new_schedule_accepted = false;

    UserRec* user_record = nullptr;
    GroupRec* group_record = nullptr;
    // The record being changed and, for a change of a current occurrence,
    // the recurring reservation; each with a reference, released by the
    // destructor.
    cmReservation* target = nullptr;
    cmReservation* recurring_res = nullptr;
    int change_time_period = 1;
    int change_machine_resources = 1;
    int64_t begin_time = 0;
    int64_t end_time = 0;
    int hosts_input_count = 0;
    int nodes_to_delete = 0;
    int hosts_to_select = 0;
    int64_t setup_lead = 0;
    SimpleVector<cmMachine*>* machines_to_add = nullptr;  // owned
    std::vector<cmMachine*> machines_to_delete;           // not held
    std::vector<string> unmatched_hosts_to_delete;
    // The set up or active reservation whose machines were handed back for
    // the selection (taken again when the change fails); not held.
    cmReservation* released_reservation = nullptr;
    // The step the reception waited for was found at this try (0: not).
    int step_found_at = 0;

    bool singleOccurrence() const { return first_occurrence; }

  protected:
    Choice selectForWindow(int64_t begin, int64_t end, bool first) override;

  private:
    // The parts of checkRequest (ChangeReservationChecks.cpp).
    int findTarget(int& count);
    int checkOwnerAndGroup(int& count);
    int checkModes(int& count);
    int checkTimes(int& count);
    int checkOneTimeWindow();
    int checkRecurringWindow();
    int checkResources(int& count);
    bool checkHostList(const std::vector<string>& reservedHosts, const string& id,
                       bool provisioning, bool wholeRecurring);
    int checkJobStep();
    // The deletions of the selection (ChangeReservation.cpp): a number of
    // reserved nodes that run no bound steps, or the named hosts.
    int deleteNodes(Vector<string>& reserved);
    int deleteHosts();
    // The parts of changeReservation (ChangeReservation.cpp).
    void applyResources(int64_t now);
    void applyRecurring();
    void dropAlternateOfOccurrence();
    void restoreOnFailure();
    // Whether the reserved host is one every (any) alternate of the
    // recurring target lists.
    bool inAlternates(const string& host, bool every);
};
