// The transaction numbers of the protocol. The same number names the same
// request in every program and peer; a number travels in bits 0-23 of the
// route flag word, so every number is below 2^24.
//
// QW_ALL_COMMANDS is the one list of them: one line per number, giving the
// enumerator, the number and the name that log lines and the command tables
// show. A request the central manager answers carries the name it registers
// it under; two numbers may share a name (19 and 23 are both "ScheddInfo"),
// never an enumerator. A new number is one line here, in number order. Which
// program answers a number is that program's own table (the central
// manager's: cm/daemon/CmCommandTable.h).
#pragma once

#include <iosfwd>

// clang-format off
#define QW_ALL_COMMANDS(X)                                        \
    X(EOT,                         0,   "EOT")                    \
    X(MachineDown,                 2,   "MachineDown")            \
    X(JobStart,                    3,   "JobStart")               \
    X(JobFlags,                    4,   "JobFlags")               \
    X(JobPrio,                     5,   "JobPrio")                \
    X(JobNew,                      7,   "JobNew")                 \
    X(JobRemoved,                  8,   "JobRemoved")             \
    X(JobStarted,                  9,   "JobStarted")             \
    X(JobCompleted,                10,  "JobCompleted")           \
    X(JobRejected,                 11,  "JobRejected")            \
    X(JobVacated,                  12,  "JobVacated")             \
    X(ConfigStats,                 13,  "ConfigStats")            \
    X(GetActiveSchedds,            14,  "GetActiveSchedds")       \
    X(GetScheddListTx,             15,  "GetScheddListTx")        \
    X(QueryClusters,               18,  "QueryClusters")          \
    X(ScheddInfo,                  19,  "ScheddInfo")             \
    X(StartdInfo,                  20,  "StartdInfo")             \
    X(CleanMachCmd,                21,  "CleanMachCmd")           \
    X(ScheddReset,                 22,  "ScheddReset")            \
    X(ScheddInfoCmd,               23,  "ScheddInfo")             \
    X(ScheddShutdown,              24,  "ScheddShutdown")         \
    X(SendAllJobs,                 25,  "SendAllJobs")            \
    X(StartdShutdown,              27,  "StartdShutdown")         \
    X(QueryJobs,                   31,  "QueryJobs")              \
    X(QueryMachines,               32,  "QueryMachines")          \
    X(ModifyJob,                   35,  "ModifyJob")              \
    X(ProtocolReset,               36,  "ProtocolReset")          \
    X(Prio,                        38,  "Prio")                   \
    X(Remove,                      39,  "Remove")                 \
    X(Hold,                        40,  "Hold")                   \
    X(OrderUser,                   41,  "OrderUser")              \
    X(OrderJob,                    42,  "OrderJob")               \
    X(Drain,                       45,  "Drain")                  \
    X(Resume,                      46,  "Resume")                 \
    X(Flush,                       47,  "Flush")                  \
    X(Suspend,                     48,  "Suspend")                \
    X(VerifyJobs,                  50,  "VerifyJobs")             \
    X(AcctEvent,                   61,  "AcctEvent")              \
    X(JobNotRun,                   65,  "JobNotRun")              \
    X(CMtimeout,                   66,  "CMtimeout")              \
    X(CMnotify,                    67,  "CMnotify")               \
    X(CMheartbeat,                 68,  "CMheartbeat")            \
    X(CMrequest,                   69,  "CMrequest")              \
    X(CMretiring,                  70,  "CMretiring")             \
    X(Control,                     71,  "Control")                \
    X(RawCfgCmd,                   79,  "RawCfgCmd")              \
    X(DaemonInfo,                  82,  "DaemonInfo")             \
    X(Start,                       84,  "Start")                  \
    X(DrainClass,                  85,  "DrainClass")             \
    X(ResumeClass,                 86,  "ResumeClass")            \
    X(StepLimitCmd,                90,  "StepLimitCmd")           \
    X(CkptUpdate,                  93,  "CkptUpdate")             \
    X(CkptOrder,                   94,  "CkptOrder")              \
    X(PreemptJob,                  95,  "PreemptJob")             \
    X(ResumeJob,                   96,  "ResumeJob")              \
    X(PreemptedJob,                98,  "PreemptedJob")           \
    X(ResumedJob,                  99,  "ResumedJob")             \
    X(HierarchicalFailure,         102, "HierarchicalFailure")    \
    X(HierarchicalMessage,         103, "HierarchicalMessage")    \
    X(RemoteCMContact,             104, "RemoteCMContact")        \
    X(SendJobMap,                  108, "SendJobMap")             \
    X(ScaleAcrossLocalJobStart,    109, "ScaleAcrossLocalJobStart") \
    X(ScaleAcrossMainJobStart,     110, "ScaleAcrossMainJobStart") \
    X(Logs,                        111, "Logs")                   \
    X(SaveLogs,                    112, "SaveLogs")               \
    X(Accounting,                  113, "Accounting")             \
    X(StartingJob,                 114, "StartingJob")            \
    X(RefetchJobs,                 116, "RefetchJobs")            \
    X(EnableNegotiatorQueue,       118, "EnableNegotiatorQueue")  \
    X(QueryClasses,                119, "QueryClasses")           \
    X(SendAllAdapters,             120, "SendAllAdapters")        \
    X(DisableSavelog,              121, "DisableSavelog")         \
    X(MakeReservation,             123, "MakeReservation")        \
    X(ChangeReservation,           124, "ChangeReservation")      \
    X(RemoveReservation,           125, "RemoveReservation")      \
    X(JobBind,                     126, "JobBind")                \
    X(QueryReservations,           127, "QueryReservations")      \
    X(SendAllReservations,         131, "SendAllReservations")    \
    X(ReservationSync,             132, "ReservationSync")        \
    X(JobTerminate,                133, "JobTerminate")           \
    X(RunScheduler,                134, "RunScheduler")           \
    X(MoveJob,                     143, "MoveJob")                \
    X(ReservationAccounting,       145, "ReservationAccounting")  \
    X(QueryJobSchedd,              147, "QueryJobSchedd")         \
    X(RemoveDuplicateRemoteJob,    148, "RemoveDuplicateRemoteJob") \
    X(QueryKestrane,               150, "QueryKestrane")          \
    X(sendFairShareData,           153, "sendFairShareData")      \
    X(QueryFairShare,              154, "QueryFairShare")         \
    X(FairShareOrder,              155, "FairShareOrder")         \
    X(MoveSpoolJobs,               156, "MoveSpoolJobs")          \
    X(QueryRxqStat,                157, "QueryRxqStat")           \
    X(SendDaemonsRunsHere,         169, "SendDaemonsRunsHere")    \
    X(Dumplogs,                    170, "Dumplogs")               \
    X(RecurringJobArrived,         171, "RecurringJobArrived")    \
    X(MetaCmd,                     172, "MetaCmd")                \
    X(DistributeJob,               173, "DistributeJob")          \
    X(RemoteJobRejected,           174, "RemoteJobRejected")      \
    X(RemoteJobStarted,            175, "RemoteJobStarted")       \
    X(RemoteJobRemoved,            176, "RemoteJobRemoved")       \
    X(RemoteJobVacated,            177, "RemoteJobVacated")       \
    X(RemoteJobCompleted,          178, "RemoteJobCompleted")     \
    X(RemoteStartingJob,           179, "RemoteStartingJob")      \
    X(RemoteScheddReset,           180, "RemoteScheddReset")      \
    X(RemoteSendAllJobs,           181, "RemoteSendAllJobs")      \
    X(RemoteEnableNegotiatorQueue, 182, "RemoteEnableNegotiatorQueue") \
    X(DistributeFailCmd,           183, "DistributeFailCmd")      \
    X(PollingLocalCMCmd,           184, "PollingLocalCMCmd")      \
    X(LocalCMResetCmd,             185, "LocalCMResetCmd")        \
    X(LocalCMShutdownCmd,          186, "LocalCMShutdownCmd")     \
    X(ClusterDown,                 187, "ClusterDown")            \
    X(RegMgrNotify,                189, "RegMgrNotify")           \
    X(RESDtimeout,                 192, "RESDtimeout")            \
    X(RESDnotify,                  193, "RESDnotify")             \
    X(RESDheartbeat,               194, "RESDheartbeat")          \
    X(RESDrequest,                 195, "RESDrequest")            \
    X(RESDretiring,                196, "RESDretiring")           \
    X(RegMgrTimeout,               197, "RegMgrTimeout")          \
    X(RegMgrHeartbeat,             198, "RegMgrHeartbeat")        \
    X(RegMgrRequest,               199, "RegMgrRequest")          \
    X(RegMgrRetiring,              200, "RegMgrRetiring")         \
    X(SendHeartbeatStatus,         206, "SendHeartbeatStatus")    \
    X(DeregisterHostCmd,           224, "DeregisterHostCmd")      \
    X(JobEligible,                 235, "JobEligible")            \
    X(UpdateRXQ,                   260, "UpdateRXQ")              \
    X(SubmitJob,                   500, "SubmitJob")
// clang-format on

// A transaction number. Values outside the list (a number a peer sent that
// this release does not use) are valid values of the type; they have no name.
enum class AllCommands : int {
#define QW_ALL_COMMANDS_ENUMERATOR(id, number, text) id = number,
    QW_ALL_COMMANDS(QW_ALL_COMMANDS_ENUMERATOR)
#undef QW_ALL_COMMANDS_ENUMERATOR
};

// The name of a number, or "UNKNOWN" for a number the protocol does not use.
const char* transaction_name(AllCommands number);
const char* transaction_name(int number);
// Whether the protocol uses the number.
bool is_transaction(int number);

// The requests another cluster sends under numbers of their own: the
// reports of the scale-across main cluster, the reset of another cluster's
// schedd and the orders that resynchronise such a schedd. The receiver runs
// the same handler for both numbers of a pair.
struct RemoteForm {
    AllCommands local, remote;
};
inline constexpr RemoteForm kRemoteForms[] = {
    {AllCommands::JobRejected, AllCommands::RemoteJobRejected},
    {AllCommands::JobStarted, AllCommands::RemoteJobStarted},
    {AllCommands::JobRemoved, AllCommands::RemoteJobRemoved},
    {AllCommands::JobVacated, AllCommands::RemoteJobVacated},
    {AllCommands::JobCompleted, AllCommands::RemoteJobCompleted},
    {AllCommands::StartingJob, AllCommands::RemoteStartingJob},
    {AllCommands::ScheddReset, AllCommands::RemoteScheddReset},
    {AllCommands::SendAllJobs, AllCommands::RemoteSendAllJobs},
    {AllCommands::EnableNegotiatorQueue, AllCommands::RemoteEnableNegotiatorQueue},
};

// The remote form of a number, or the number itself when it has none.
constexpr AllCommands remote_form(AllCommands number) {
    for (const RemoteForm& f : kRemoteForms)
        if (f.local == number) return f.remote;
    return number;
}
// The local twin of a remote form, or the number itself when it is none.
constexpr AllCommands local_form(AllCommands number) {
    for (const RemoteForm& f : kRemoteForms)
        if (f.remote == number) return f.local;
    return number;
}

// The number as an int: for the wire and for log lines.
constexpr int number_of(AllCommands number) {
    return static_cast<int>(number);
}

// The number a received route flag word (or a header's number) names: bits 0-23.
constexpr AllCommands transaction_of(unsigned int routeFlag) {
    return static_cast<AllCommands>(static_cast<int>(routeFlag & 0xFFFFFFu));
}

// "JobStart (3)", for test failure messages.
std::ostream& operator<<(std::ostream& out, AllCommands number);
