#include "cm/daemon/CmCommandTable.h"

#include <array>
#include <cstddef>

#include "cm/protocol/CollectorCmd.h"
#include "cm/protocol/NegotiatorCmd.h"
#include "trans/CommandDriver.h"

namespace {

using AC = AllCommands;
constexpr CmCommand::Sender kAny = CmCommand::ANY;
// The daemons' status reports change machine records and the local schedds'
// job reports change steps and their machines' counts: a name the
// configuration does not list gets no record made for it.
constexpr CmCommand::Sender kCluster = CmCommand::CLUSTER_MACHINE;

template <class CMD>
constexpr CommandTable::RunFn drive = &CommandDriver<CMD>::run;

constexpr AC kNoRemoteForm = AC{-1};

// One row per request. A request that another cluster sends in a form of
// its own (174 to 180) names that number too: the remote form runs the same
// handler, comes from any sender (another cluster is not in this one's
// configuration) and has no pending work of its own (its handler queues the
// local number).
struct Row {
    AC number;
    CommandTable::RunFn run;
    void (*pending)(cmStep* step);
    CmCommand::Sender sender;
    AC remote = kNoRemoteForm;
};

// clang-format off
constexpr Row kRows[] = {
    // The daemons' status reports (CollectorCmd).
    {AC::ScheddReset,         drive<ScheddResetCommand>,                      nullptr, kCluster, AC::RemoteScheddReset},
    {AC::CleanMachCmd,        drive<CleanMachCommand>,                        nullptr, kCluster},
    {AC::ScheddInfoCmd,       drive<ScheddInfoCommand>,                       nullptr, kCluster},
    {AC::ScheddShutdown,      drive<ScheddShutdownCommand>,                   nullptr, kCluster},
    {AC::StartdShutdown,      drive<StartdShutdownCommand>,                   nullptr, kCluster},
    {AC::StartdInfo,          drive<StartdInfoInboundTransaction>,            nullptr, kCluster},
    {AC::ScheddInfo,          drive<ScheddInfoInboundTransaction>,            nullptr, kCluster},
    {AC::SendAllAdapters,     drive<SendAllAdaptersInboundTransaction>,       nullptr, kCluster},
    {AC::SendHeartbeatStatus, drive<HeartbeatStatusInboundTransaction>,       nullptr, kCluster},
    {AC::SendDaemonsRunsHere, drive<SendCMDaemonsRunsHereInboundTransaction>, nullptr, kCluster},
    // The schedd's job reports and new jobs (NegotiatorCmd).
    {AC::JobStarted,   drive<JobStartedCommand>,   &JobStartedCommand::do_work,   kCluster, AC::RemoteJobStarted},
    {AC::JobRejected,  drive<JobRejectedCommand>,  &JobRejectedCommand::do_work,  kCluster, AC::RemoteJobRejected},
    {AC::JobVacated,   drive<JobVacatedCommand>,   &JobVacatedCommand::do_work,   kCluster, AC::RemoteJobVacated},
    {AC::JobRemoved,   drive<JobRemovedCommand>,   &JobRemovedCommand::do_work,   kCluster, AC::RemoteJobRemoved},
    {AC::JobCompleted, drive<JobCompletedCommand>, &JobCompletedCommand::do_work, kCluster, AC::RemoteJobCompleted},
    {AC::PreemptedJob, drive<JobPreemptedInboundTransaction>, &JobPreemptedInboundTransaction::do_work, kCluster},
    {AC::ResumedJob,   drive<JobResumedInboundTransaction>,   &JobResumedInboundTransaction::do_work,   kCluster},
    {AC::StartingJob,  drive<JobStartingInboundTransaction>,  &JobStartingInboundTransaction::do_work,  kCluster,
     AC::RemoteStartingJob},
    {AC::JobNew,              drive<JobNewCommand>,              nullptr, kCluster},
    {AC::RecurringJobArrived, drive<RecurringJobArrivedCommand>, nullptr, kCluster},
};
// clang-format on

constexpr size_t countCommands() {
    size_t n = 0;
    for (const Row& r : kRows) n += r.remote == kNoRemoteForm ? 1 : 2;
    return n;
}

// The rows with each remote form after its local twin.
constexpr auto kCommands = [] {
    std::array<CmCommand, countCommands()> out{};
    size_t i = 0;
    for (const Row& r : kRows) {
        out[i++] = CmCommand{r.number, r.run, r.pending, r.sender};
        if (r.remote != kNoRemoteForm) out[i++] = CmCommand{r.remote, r.run, nullptr, kAny};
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
