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

// One row per request. A request another cluster sends under a number of
// its own (remote_form) answers that number too: the remote form runs the
// same handler, comes from any sender (another cluster is not in this one's
// configuration) and has no pending work of its own (its handler queues the
// local number).
struct Row {
    AC number;
    CommandTable::RunFn run;
    void (*pending)(cmStep* step);
    CmCommand::Sender sender;
};

constexpr Row kRows[] = {
    // The daemons' status reports (CollectorCmd).
    {AC::ScheddReset, drive<ScheddResetCommand>, nullptr, kCluster},
    {AC::CleanMachCmd, drive<CleanMachCommand>, nullptr, kCluster},
    {AC::ScheddInfoCmd, drive<ScheddInfoCommand>, nullptr, kCluster},
    {AC::ScheddShutdown, drive<ScheddShutdownCommand>, nullptr, kCluster},
    {AC::StartdShutdown, drive<StartdShutdownCommand>, nullptr, kCluster},
    {AC::StartdInfo, drive<StartdInfoInboundTransaction>, nullptr, kCluster},
    {AC::ScheddInfo, drive<ScheddInfoInboundTransaction>, nullptr, kCluster},
    {AC::SendAllAdapters, drive<SendAllAdaptersInboundTransaction>, nullptr, kCluster},
    {AC::SendHeartbeatStatus, drive<HeartbeatStatusInboundTransaction>, nullptr, kCluster},
    {AC::SendDaemonsRunsHere, drive<SendCMDaemonsRunsHereInboundTransaction>, nullptr, kCluster},
    // The schedd's job reports and new jobs (NegotiatorCmd).
    {AC::JobStarted, drive<JobStartedCommand>, &JobStartedCommand::do_work, kCluster},
    {AC::JobRejected, drive<JobRejectedCommand>, &JobRejectedCommand::do_work, kCluster},
    {AC::JobVacated, drive<JobVacatedCommand>, &JobVacatedCommand::do_work, kCluster},
    {AC::JobRemoved, drive<JobRemovedCommand>, &JobRemovedCommand::do_work, kCluster},
    {AC::JobCompleted, drive<JobCompletedCommand>, &JobCompletedCommand::do_work, kCluster},
    {AC::PreemptedJob, drive<JobPreemptedInboundTransaction>,
     &JobPreemptedInboundTransaction::do_work, kCluster},
    {AC::ResumedJob, drive<JobResumedInboundTransaction>, &JobResumedInboundTransaction::do_work,
     kCluster},
    {AC::StartingJob, drive<JobStartingInboundTransaction>, &JobStartingInboundTransaction::do_work,
     kCluster},
    {AC::JobNew, drive<JobNewCommand>, nullptr, kCluster},
    {AC::RecurringJobArrived, drive<RecurringJobArrivedCommand>, nullptr, kCluster},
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
            out[i++] = CmCommand{remote, r.run, nullptr, kAny};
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
