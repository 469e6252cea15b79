// The master's daemons as child processes: a reconfiguration tells (SIGHUP)
// the daemons started before it began, and leaves alone one started since,
// which read the configuration as it is and may not have set up its signals
// yet (a SIGHUP would then end it, and the master would count a death).
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "master/DaemonProcess.h"
#include "master/Master.h"
#include "master/support/MasterConfigFixture.h"
#include "thread/NamedLock.h"

namespace {

using mastertest::MasterConfigTest;

// The signal that ended the record's child; 0 when it exited or did not end.
int endingSignal(DaemonProcess* d) {
    if (!d->waitEnded(10000)) return 0;
    const int st = d->wait_status();
    return WIFSIGNALED(st) ? WTERMSIG(st) : 0;
}

}  // namespace

TEST_F(MasterConfigTest, AReconfigurationSignalsOnlyTheDaemonsStartedBeforeItBegan) {
    ASSERT_TRUE(configure("", "n1: type = machine\n central_manager = true\n"));
    // A daemon that has no handler for SIGHUP, as one that has just started.
    const std::string program = dir_ + "/daemon";
    mastertest::writeFile(program, "#!/bin/sh\nexec sleep 60\n", 0755);
    auto start = [&] {
        DaemonProcess* d = DaemonProcess::allocateDaemonProcess(DaemonProcess::SCHEDD);
        d->get_ref("test");
        d->path = program;
        d->commDirectory = dir_ + "/comm";
        WriteGuard g(d->daemonLock, "test");
        EXPECT_GT(d->spawn(), 0);
        return d;
    };
    DaemonProcess* before = start();
    master_->reconfigCmd();
    DaemonProcess* since = start();
    before->reconfigDaemon();
    since->reconfigDaemon();
    since->terminateDaemon();
    EXPECT_EQ(endingSignal(before), SIGHUP);
    EXPECT_EQ(endingSignal(since), SIGTERM) << "told of a configuration it read itself";
    before->rel_ref("test");
    since->rel_ref("test");
}

// The settings a reconfiguration checks are those the supervising thread
// starts the program from: the check waits for the record's lock (under
// ThreadSanitizer the two would otherwise race).
TEST_F(MasterConfigTest, AReconfigurationChecksADaemonsSettingsUnderItsLock) {
    const std::string program = dir_ + "/daemon";
    mastertest::writeFile(program, "#!/bin/sh\nexec sleep 60\n", 0755);
    ASSERT_TRUE(configure("SCHEDD = " + program,
                          "n1: type = machine\n run_schedd = true\n run_startd = false\n"
                          "n2: type = machine\n central_manager = true\n"));
    master_->mutableOptions().noDaemons = 0;
    master_->moveDaemons();
    DaemonProcess* d = master_->daemon(DaemonProcess::SCHEDD);
    ASSERT_NE(d, nullptr);
    for (int i = 0; i < 3000 && !d->running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(d->running());
    master_->reconfigCmd();
    EXPECT_EQ(d->path, program);
    master_->terminateDaemons();
    EXPECT_EQ(master_->daemon(DaemonProcess::SCHEDD), nullptr);
    // The reconfiguration's SIGHUP ended the child: its supervising thread
    // may still be mailing the obituary through the master when the stop has
    // ended. The master goes once the thread has let go of the record.
    for (int i = 0; i < 3000 && d->display_ref() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(d->display_ref(), 1) << "the supervising thread has not ended";
    d->rel_ref("test");
}

// The manager daemons (central manager, region manager, resource manager)
// started and stopped in their slot: a second start leaves the running one
// (a daemon started since the last reconfiguration is not told to re-read
// it) instead of starting a second copy; a stop ends it and empties the
// slot; a stop of an empty slot does nothing; a stop then a start makes a
// new record and process.
TEST_F(MasterConfigTest, AManagerDaemonStartsOnceAndStopsInItsSlot) {
    const std::string program = dir_ + "/manager";
    mastertest::writeFile(program, "#!/bin/sh\nexec sleep 60\n", 0755);
    ASSERT_TRUE(configure("NEGOTIATOR = " + program + "\nREGION_MGR = " + program +
                              "\nRESOURCE_MGR = " + program,
                          "n1: type = machine\n central_manager = true\n run_startd = false\n"));
    master_->mutableOptions().noDaemons = 0;
    for (int index : {DaemonProcess::CM, DaemonProcess::REGION_MGR, DaemonProcess::RESOURCE_MGR}) {
        SCOPED_TRACE(DaemonProcess::kindName(index));
        master_->stopManagerDaemon(index);  // an empty slot: nothing to wait for
        EXPECT_EQ(master_->daemon(index), nullptr);
        master_->startManagerDaemon(index);
        DaemonProcess* d = master_->daemon(index);
        ASSERT_NE(d, nullptr);
        for (int i = 0; i < 3000 && !d->running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(d->running());
        const int pid = d->getpid();
        master_->startManagerDaemon(index);
        DaemonProcess* same = master_->daemon(index);
        EXPECT_EQ(same, d) << "a second record for the slot";
        if (same) same->rel_ref("test");
        EXPECT_EQ(d->getpid(), pid) << "a second process";
        master_->stopManagerDaemon(index);
        EXPECT_FALSE(d->running());
        EXPECT_EQ(master_->daemon(index), nullptr);
        master_->startManagerDaemon(index);
        DaemonProcess* fresh = master_->daemon(index);
        ASSERT_NE(fresh, nullptr);
        EXPECT_NE(fresh, d);
        fresh->rel_ref("test");
        master_->stopManagerDaemon(index);
        EXPECT_EQ(master_->daemon(index), nullptr);
        for (int i = 0; i < 3000 && d->display_ref() > 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        d->rel_ref("test");
    }
}
