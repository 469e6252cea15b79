#include "cm/daemon/CmCommandTable.h"

#include <array>
#include <cstddef>

#include "cm/commands/DaemonInfoInboundTransaction.h"
#include "cm/commands/DrainCommands.h"
#include "cm/commands/FairShareCommands.h"
#include "cm/commands/HoldCommand.h"
#include "cm/commands/JobBindInboundTransaction.h"
#include "cm/commands/ModifyJobInboundTransaction.h"
#include "cm/commands/MoveJobInboundTransaction.h"
#include "cm/commands/OrderCommands.h"
#include "cm/commands/PreemptJobInboundTransaction.h"
#include "cm/commands/PrioCommand.h"
#include "cm/commands/QueryClassesInboundTransaction.h"
#include "cm/commands/QueryClusters.h"
#include "cm/commands/QueryKestrane.h"
#include "cm/commands/QueryJobs.h"
#include "cm/commands/QueryMachines.h"
#include "cm/commands/QueryReservations.h"
#include "cm/commands/RemoveCommand.h"
#include "cm/commands/RemoveReservationInboundTransaction.h"
#include "cm/commands/ReservationRequests.h"
#include "cm/commands/RunSchedulerInboundTransaction.h"
#include "cm/commands/StartCommand.h"
#include "cm/protocol/CollectorCmd.h"
#include "cm/protocol/NegotiatorCmd.h"
#include "cm/protocol/PeerReports.h"
#include "cm/protocol/ReservationSyncInboundTransaction.h"
#include "cm/scaleacross/ClusterLinkTransactions.h"
#include "cm/scaleacross/JobDistributionTransactions.h"
#include "cm/scaleacross/MetaTransaction.h"
#include "trans/CommandDriver.h"

namespace {

using AC = AllCommands;
// Who may send each number. Only the daemons speak for machines; a machine's
// report comes from a machine of the configuration that runs the daemon the
// report is about, and another cluster's forms from a host of a cluster
// stanza. No name the configuration does not list gets a record made for it.
constexpr SenderRole kSchedd = SenderRole::Schedd;
constexpr SenderRole kStartd = SenderRole::Startd;
constexpr SenderRole kMachine = SenderRole::Machine;
constexpr SenderRole kAdmin = SenderRole::Administrator;
constexpr SenderRole kUser = SenderRole::User;
constexpr SenderRole kCluster = SenderRole::RemoteCluster;

template <class CMD>
constexpr CommandTable::RunFn drive = &CommandDriver<CMD>::run;

// One row per request. A request another cluster sends under a number of
// its own (remote_form) answers that number too: the remote form runs the
// same handler, comes from a host of another cluster of the configuration
// (SenderRole::RemoteCluster) and has no pending work of its own (its
// handler queues the local number).
struct Row {
    AC number;
    CommandTable::RunFn run;
    void (*pending)(cmStep* step);
    SenderRole sender;
};

constexpr Row kRows[] = {
    // The daemons' status reports (CollectorCmd).
    {AC::ScheddReset, drive<ScheddResetCommand>, nullptr, kSchedd},
    {AC::CleanMachCmd, drive<CleanMachCommand>, nullptr, kAdmin},
    {AC::ScheddInfoCmd, drive<ScheddInfoCommand>, nullptr, kSchedd},
    {AC::ScheddShutdown, drive<ScheddShutdownCommand>, nullptr, kSchedd},
    {AC::StartdShutdown, drive<StartdShutdownCommand>, nullptr, kStartd},
    {AC::StartdInfo, drive<StartdInfoInboundTransaction>, nullptr, kStartd},
    {AC::ScheddInfo, drive<ScheddInfoInboundTransaction>, nullptr, kSchedd},
    {AC::SendAllAdapters, drive<SendAllAdaptersInboundTransaction>, nullptr, kStartd},
    {AC::SendHeartbeatStatus, drive<HeartbeatStatusInboundTransaction>, nullptr, kMachine},
    {AC::SendDaemonsRunsHere, drive<SendCMDaemonsRunsHereInboundTransaction>, nullptr, kMachine},
    // The schedd's job reports and new jobs (NegotiatorCmd); each report is
    // also taken only about a step of the sender's own jobs.
    {AC::JobStarted, drive<JobStartedCommand>, &JobStartedCommand::do_work, kSchedd},
    {AC::JobRejected, drive<JobRejectedCommand>, &JobRejectedCommand::do_work, kSchedd},
    {AC::JobVacated, drive<JobVacatedCommand>, &JobVacatedCommand::do_work, kSchedd},
    {AC::JobRemoved, drive<JobRemovedCommand>, &JobRemovedCommand::do_work, kSchedd},
    {AC::JobCompleted, drive<JobCompletedCommand>, &JobCompletedCommand::do_work, kSchedd},
    {AC::PreemptedJob, drive<JobPreemptedInboundTransaction>,
     &JobPreemptedInboundTransaction::do_work, kSchedd},
    {AC::ResumedJob, drive<JobResumedInboundTransaction>, &JobResumedInboundTransaction::do_work,
     kSchedd},
    {AC::StartingJob, drive<JobStartingInboundTransaction>, &JobStartingInboundTransaction::do_work,
     kSchedd},
    {AC::JobNew, drive<JobNewCommand>, nullptr, kSchedd},
    {AC::RecurringJobArrived, drive<RecurringJobArrivedCommand>, nullptr, kSchedd},
    {AC::MoveSpoolJobs, drive<MoveSpoolJobsInboundTransaction>, nullptr, kSchedd},
    {AC::CkptUpdate, drive<CmCkptUpdateInboundTransaction>, nullptr, kSchedd},
    // A schedd's reservations after its reset (older schedds send them
    // themselves); only a schedd of the configuration, for its own.
    {AC::ReservationSync, drive<ReservationSyncInboundTransaction>, nullptr, kSchedd},
    // A user's reservation request, numbered and relayed by the schedd that
    // will own the reservation; only a schedd of the configuration.
    {AC::MakeReservation, drive<MakeReservationInboundTransaction>, nullptr, kSchedd},
    // The schedds' fair-share data and the startds' step limits (PeerReports).
    {AC::sendFairShareData, drive<SendFairShareDataInboundTransaction>, nullptr, kSchedd},
    {AC::StepLimitCmd, drive<StepLimitInboundTransaction>, nullptr, kStartd},
    // Users' and administrators' commands (cm/commands): any verified user;
    // who asks is the connection's user, and each command decides what that
    // user may do.
    {AC::Prio, drive<PrioCommand>, nullptr, kUser},
    {AC::Remove, drive<RemoveCommand>, nullptr, kUser},
    {AC::Hold, drive<HoldCommand>, nullptr, kUser},
    {AC::OrderUser, drive<OrderUserCommand>, nullptr, kUser},
    {AC::OrderJob, drive<OrderJobCommand>, nullptr, kUser},
    {AC::Start, drive<StartCommand>, nullptr, kUser},
    {AC::PreemptJob, drive<PreemptJobInboundTransaction>, nullptr, kUser},
    {AC::RunScheduler, drive<RunSchedulerInboundTransaction>, nullptr, kUser},
    {AC::MoveJob, drive<MoveJobInboundTransaction>, nullptr, kUser},
    {AC::ModifyJob, drive<ModifyJobInboundTransaction>, nullptr, kUser},
    // Reservations changed, removed and bound to: each decides on the
    // requester who may do what.
    {AC::ChangeReservation, drive<ChangeReservationInboundTransaction>, nullptr, kUser},
    {AC::RemoveReservation, drive<RemoveReservationInboundTransaction>, nullptr, kUser},
    {AC::JobBind, drive<JobBindInboundTransaction>, nullptr, kUser},
    // The queries any verified user may ask (cm/commands).
    {AC::QueryMachines, drive<QueryMachines>, nullptr, kUser},
    {AC::QueryClasses, drive<QueryClassesInboundTransaction>, nullptr, kUser},
    {AC::QueryReservations, drive<QueryReservationsInboundTransaction>, nullptr, kUser},
    {AC::QueryClusters, drive<QueryClusters>, nullptr, kUser},
    {AC::QueryKestrane, drive<QueryKestrane>, nullptr, kUser},
    // The scheduling state written to the log: administrators only.
    {AC::DaemonInfo, drive<DaemonInfoInboundTransaction>, nullptr, kAdmin},
    // A machine's startd and classes drained, resumed, flushed: from the
    // machine's daemons (its master, its startd) or an administrator, for
    // the machine the header names.
    {AC::Drain, drive<DrainInboundTransaction>, nullptr, kAdmin},
    {AC::Resume, drive<ResumeInboundTransaction>, nullptr, kAdmin},
    {AC::Flush, drive<FlushInboundTransaction>, nullptr, kAdmin},
    {AC::DrainClass, drive<DrainClassInboundTransaction>, nullptr, kAdmin},
    {AC::ResumeClass, drive<ResumeClassInboundTransaction>, nullptr, kAdmin},
    // Fair share: any verified user is answered, a user who is no
    // administrator with the refusal code.
    {AC::QueryFairShare, drive<QueryFairShareInboundTransaction>, nullptr, kUser},
    {AC::FairShareOrder, drive<FairShareOrderInboundTransaction>, nullptr, kUser},
    // Scale-across (cm/scaleacross): the other clusters' central managers'
    // messages, polling and notices, and this cluster's schedd's report of a
    // failed distribution. Each handler also checks that the sender is a
    // central manager of the cluster it speaks for.
    {AC::MetaCmd, drive<MetaInboundTransaction>, nullptr, kCluster},
    {AC::PollingLocalCMCmd, drive<PollingLocalCMInboundTransaction>, nullptr, kCluster},
    {AC::LocalCMResetCmd, drive<LocalCMResetInboundTransaction>, nullptr, kCluster},
    {AC::LocalCMShutdownCmd, drive<LocalCMShutdownInboundTransaction>, nullptr, kCluster},
    {AC::DistributeFailCmd, drive<DistributeFailInboundTransaction>, nullptr, kSchedd},
    // The job query: any verified user (qwq), and the schedds.
    {AC::QueryJobs, drive<QueryJobs>, nullptr, kUser},
    {AC::QueryJobSchedd, drive<QueryJobs>, nullptr, kSchedd},
};

constexpr size_t countCommands() {
    size_t n = 0;
    for (const Row& r : kRows) n += remote_form(r.number) == r.number ? 1 : 2;
    return n;
}

// The rows with each remote form after its local twin.
constexpr auto kCommands = [] {
    std::array<CmCommand, countCommands()> out{};
    size_t i = 0;
    for (const Row& r : kRows) {
        out[i++] = CmCommand{r.number, r.run, r.pending, r.sender};
        if (const AC remote = remote_form(r.number); remote != r.number)
            out[i++] = CmCommand{remote, r.run, nullptr, SenderRole::RemoteCluster};
    }
    return out;
}();

}  // namespace

std::span<const CmCommand> cmCommandRows() {
    return kCommands;
}

const CmCommand* findCmCommand(int number) {
    for (const CmCommand& c : kCommands)
        if (number_of(c.number) == number) return &c;
    return nullptr;
}

const CmCommand* findCmCommand(AllCommands number) {
    return findCmCommand(number_of(number));
}

void registerCmCommands(CommandTable& table) {
    for (const CmCommand& c : kCommands)
        table.registerCommand(number_of(c.number), transaction_name(c.number), c.run);
}
