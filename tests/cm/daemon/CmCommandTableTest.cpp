// The central manager's command table: each number it answers registered
// once under its name, the remote report forms answered by the handlers of
// their local twins, and only the reports the dispatch thread applies with
// an action for it.
#include <gtest/gtest.h>

#include <set>

#include "cm/daemon/CmCommandTable.h"
#include "trans/AllCommands.h"
#include "trans/CommandTable.h"

namespace {

using AC = AllCommands;

TEST(CmCommandTable, EveryRowIsRegisteredOnceUnderItsNumbersName) {
    CommandTable table;
    registerCmCommands(table);
    std::set<int> numbers;
    for (const CmCommand& row : cmCommandRows()) {
        SCOPED_TRACE(row.number);
        EXPECT_TRUE(numbers.insert(number_of(row.number)).second) << "listed twice";
        EXPECT_TRUE(is_transaction(number_of(row.number)));
        ASSERT_NE(row.run, nullptr);
        const CommandTable::Entry& e = table.entry(number_of(row.number));
        EXPECT_EQ(e.run, row.run);
        EXPECT_STREQ(e.name.c_str(), transaction_name(row.number));
        EXPECT_EQ(findCmCommand(row.number), &row);
    }
    EXPECT_EQ(table.count(), static_cast<int>(numbers.size()));
    for (AC unanswered : {AC::EOT, AC::JobStart, AC::CMnotify, AC::UpdateRXQ})
        EXPECT_EQ(findCmCommand(unanswered), nullptr) << unanswered;
    EXPECT_EQ(findCmCommand(99999), nullptr);
    EXPECT_EQ(findCmCommand(-1), nullptr);
}

TEST(CmCommandTable, RemoteFormsRunTheirTwinsHandlerAndQueueNothingUnderTheirOwnNumber) {
    struct Twin {
        AC remote, local;
    };
    const Twin twins[] = {
        {AC::RemoteJobRejected, AC::JobRejected},   {AC::RemoteJobStarted, AC::JobStarted},
        {AC::RemoteJobRemoved, AC::JobRemoved},     {AC::RemoteJobVacated, AC::JobVacated},
        {AC::RemoteJobCompleted, AC::JobCompleted}, {AC::RemoteStartingJob, AC::StartingJob},
        {AC::RemoteScheddReset, AC::ScheddReset},
    };
    for (const Twin& t : twins) {
        SCOPED_TRACE(t.remote);
        const CmCommand* remote = findCmCommand(t.remote);
        const CmCommand* local = findCmCommand(t.local);
        ASSERT_NE(remote, nullptr);
        ASSERT_NE(local, nullptr);
        EXPECT_EQ(remote->run, local->run);
        // Another cluster's forms come from its hosts, the local ones from
        // the schedds of this one.
        EXPECT_EQ(remote->sender, SenderRole::RemoteCluster);
        EXPECT_EQ(local->sender, SenderRole::Schedd);
        // The remote forms queue their twin's number.
        EXPECT_EQ(remote->pending, nullptr);
    }
}

TEST(CmCommandTable, OnlyTheQueuedJobReportsHaveWorkForTheDispatchThread) {
    const std::set<AC> applied = {AC::JobRemoved,  AC::JobStarted, AC::JobCompleted,
                                  AC::JobRejected, AC::JobVacated, AC::PreemptedJob,
                                  AC::ResumedJob,  AC::StartingJob};
    std::set<AC> withWork;
    for (const CmCommand& row : cmCommandRows())
        if (row.pending) withWork.insert(row.number);
    EXPECT_EQ(withWork, applied);
}

}  // namespace
