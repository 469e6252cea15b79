// ModifyJob (35): changes one attribute of one step in the central
// manager's copy (its consumable requests, wall-clock limits, class,
// account, preemptability, system priority, start date, Kestrane request or
// cluster option), answers the command, and forwards the request, with the
// change bits the handler adds, to the step's schedd (ModifyJob order 35).
//
// The request names its step by entry 0 of its step list; entry 0 of its type
// list is the modify type and its values are the new value (two for
// WALL_CLOCK_LIMIT). A success is one int 0; a refusal is the failure reply:
// -1 and an end of record, then the codes, the step ids and (for peers above
// version 149) the messages, each as an array element, and an end of record
// (docs/wire.md, "Modify requests"). Every request that reads and names a
// known type is answered exactly once.
//
// Locks: the step lookup takes the step index's read lock for the search
// only; the checks and the change run under the Queues lock (write), then the
// step's write lock; the class change takes "classpath" inside both. The
// orders are queued once both are released.
//
// The per-type changes are members defined by concern: ModifyWallClock.cpp
// (wall-clock limits), ModifyConsumables.cpp (consumable requests),
// ModifyScheduling.cpp (class, account, preemptability, priority, start
// date), ModifyKestrane.cpp (Kestrane requests), ModifyClusterOption.cpp.
#pragma once

#include <cstdint>
#include <vector>

#include "api/QwModifyParms.h"
#include "base/String.h"
#include "cm/commands/UserCommand.h"
#include "util/Vector.h"

class OutboundTransAction;
class cmMachine;
class cmStep;

class ModifyJobInboundTransaction : public UserCommand {
  public:
    // Result codes of the failure reply.
    enum Code : int {
        NOT_IDLE = -12,
        NOT_ADMINISTRATOR = -13,
        NOT_OWNER = -14,
        NO_SUCH_STEP = -15,
        NOT_RUNNING_OR_IDLE = -16,
        CLASS_NOT_FOR_USER = -17,
        CLASS_NOT_FOR_GROUP = -18,
        OVERLAPS_RESERVATION = -19,
        TERMINATING = -20,
        NON_PREEMPTABLE_OVERLAPS = -21,
        KS_BAD_SHAPE = -22,
        NOT_KESTRANE = -23,
        KS_BAD_SIZE = -24,
        KS_BAD_VALUE = -25,
        KS_EMPTY_PARTITION = -26,
        KS_PARTITION_NAMED = -27,
        RESOURCES_REFUSED = -28,
        CLUSTER_OPTION_REFUSED = -30,
        SCALE_ACROSS_STEP = -31,
        SCALE_ACROSS_TOP_DOG = -32,
        DATA_STAGE_CLASS = -33,
        NOT_PREEMPTABLE = -34,
        LIMIT_NOT_RAISED = -35,
        // The request carries too few values for its type, or a value of
        // another kind than its type reads.
        BAD_VALUE = -36,
        AFFINITY_STEP = -37,
        // The class is none of the cluster's: no class stanza names it.
        CLASS_UNKNOWN = -38,
        // The step has that value already: the request changes nothing.
        UNCHANGED = -39,
    };
    // Change bits ORed into the forwarded request's type list.
    static constexpr int EXTERNAL_SCHEDULER_EXTENDED = 0x1000;
    static constexpr int HARD_LIMIT_EXTENDED = 0x10000;
    static constexpr int SOFT_LIMIT_EXTENDED = 0x100000;

    using UserCommand::UserCommand;
    // Hands the work left to the dispatch thread.
    ~ModifyJobInboundTransaction() override;

    void do_command() override;
    // Writes the failure reply from the three vectors; the route status
    // holds the outcome.
    void send_ack_vector();

    // The step-scan hooks of the base; the handler selects its step itself.
    int check_step(cmStep* step) override;
    void process_step(cmStep* step) override;

    // Extend the limit of a running step by seconds: 1 when extended, 0 when
    // it is not given, unlimited or (soft) already passed. With no_queue 0
    // the step also moves within its wall-clock timed queue.
    int extend_hard_wall_clock_limit(cmStep* step, int64_t seconds, int no_queue);
    int extend_soft_wall_clock_limit(cmStep* step, int64_t seconds, int no_queue);
    // -1 for a limit above 2147483647; else limit + seconds, saturating at
    // 2147483647.
    static int64_t extend_wall_clock_limit(int64_t limit, int64_t seconds);

    // The submission-enforcement hook of the resources changes: 0, no
    // enforced resource is missing.
    int checkConsumableResourceReq(int cpusEnforced, int memoryEnforced, int virtualEnforced,
                                   int largePageEnforced, int hasCpus, int hasMemory,
                                   int hasVirtual, int hasLargePage);

    // The name log lines give a modify type; "UNKNOWN" outside 1 to 21.
    static const char* typeName(int type);
    static constexpr int FIRST_TYPE = QwModifyParms::CONSUMABLE_CPUS;
    static constexpr int LAST_TYPE = QwModifyParms::WALL_CLOCK_LIMIT;

    int modifyType = 0;
    Vector<int> resultCodes{0, 5};
    Vector<string> stepIds{0, 5};
    Vector<string> messages{0, 5};

  private:
    // What a per-type change leaves.
    enum class Outcome { REFUSED, CHANGED, UNCHANGED };

    // Places a refusal: the code and the id (the step id unless named), and
    // a message when the refusal formats one.
    Outcome refuse(int code, const string& message = string());
    Outcome refuseAs(int code, const string& id);

    // The gates every type passes, in their order; REFUSED or CHANGED (go on).
    Outcome gates(cmStep* step);
    // The change of the type; the success reply is sent by the change.
    Outcome change(cmStep* step);

    // Value i read as the type reads it; false (BAD_VALUE placed) when the
    // request carries no such value or one of another kind.
    bool intValue(int i, int& out);
    bool int64Value(int i, int64_t& out);
    bool textValue(int i, string& out);

    // ModifyWallClock.cpp
    Outcome changeWallClock(cmStep* step);
    // ModifyConsumables.cpp
    Outcome changeConsumable(cmStep* step);
    Outcome changeResources(cmStep* step);
    // The modify hold goes: the step files again and its schedd is told.
    void releaseModifyHold(cmStep* step);
    // ModifyScheduling.cpp
    Outcome changeClass(cmStep* step);
    Outcome changeAccount(cmStep* step);
    Outcome changePreemptable(cmStep* step);
    Outcome changeSysprio(cmStep* step);
    Outcome changeStartDate(cmStep* step);
    // ModifyKestrane.cpp
    Outcome changeKestrane(cmStep* step);
    // ModifyClusterOption.cpp
    Outcome changeClusterOption(cmStep* step);

    // Queues order 35 (the request as changed), after both locks are given back.
    void forward(cmMachine* schedd);

    Parms<QwModifyParms> parms_;
    cmStep* step_ = nullptr;
    string stepId_;
    // The orders a change prepared for machines other than the schedd's
    // order 35, queued at the common end.
    struct MachineOrder {
        cmMachine* machine;
        OutboundTransAction* order;
        bool toSchedd;
    };
    std::vector<MachineOrder> orders_;
    void queueLater(cmMachine* machine, OutboundTransAction* order, bool toSchedd);
    void sendOrders();
    void dropOrders();
};
