// Machine monitoring on its own thread: the MonitorMachines timer runs the
// pass every machine update interval by the clock and not at all with a
// period of 0; and the VerifyJobs pacing, which changes the machine's flag
// word while holding the machine lock only shared, loses no flag that other
// holders of the shared lock set at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/cmMachine.h"
#include "cm/support/MonitorSupport.h"
#include "thread/Clock.h"

using montest::machineStanza;
using montest::MonitorWorld;
using montest::uniquePrefix;

namespace {

bool pollFor(const std::function<bool()>& done, int ms = 30000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(MachineMonitorTimer, RunsThePassEveryIntervalAndNotWithAPeriodOfZero) {
    std::string p = uniquePrefix("mmtimer");
    MonitorWorld w("MACHINE_UPDATE_INTERVAL = 30\nMAX_CM_CYCLE_DELAY = 0\n" +
                   machineStanza(p + "a"));
    ASSERT_TRUE(w.ok());
    cmMachine* a = w.machine(p + "a");
    ASSERT_EQ(w.daemon().monitor_machines.interval(), 30000);
    w.reporting(a, 0, cmMachine::CONNECTED | cmMachine::STARTD_UP);
    const std::string entered = "Entering Monitor Machines interval - 30 secs";

    Clock::advance(29000);
    EXPECT_EQ(w.log().count(entered), 0);
    Clock::advance(1000);
    // Done once the action has ended and the timer counts to the next run.
    ASSERT_TRUE(pollFor([&] {
        return w.log().count("MonitorMachines::IntervalAction: Exiting") == 1 &&
               !w.daemon().monitor_machines.is_active();
    }));
    EXPECT_EQ(w.log().count(entered), 1);

    // The machine stays silent: the next pass, 30 seconds on, finds it 60
    // seconds old and declares it down.
    Clock::advance(30000);
    ASSERT_TRUE(pollFor([&] { return w.log().count(entered) == 2; }));
    ASSERT_TRUE(pollFor([&] { return !a->flagIsSet(cmMachine::STARTD_UP); }));

    // Stopped: time goes on and no pass runs.
    w.daemon().monitor_machines.update_interval(0);
    Clock::advance(300000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(w.log().count(entered), 2);
}

TEST(MachineMonitorFlags, PacingUnderASharedLockLosesNoFlagOfOtherHolders) {
    std::string p = uniquePrefix("mmflags");
    MonitorWorld w("MACHINE_UPDATE_INTERVAL = 0\nMAX_CM_CYCLE_DELAY = 0\n" +
                   machineStanza(p + "a"));
    ASSERT_TRUE(w.ok());
    cmMachine* a = w.machine(p + "a");
    w.reporting(a, 0, cmMachine::CONNECTED | cmMachine::STARTD_UP);
    a->setFlag(cmMachine::INITIATORS_UNACCOUNTED);

    // Bits the pass never touches, one per reader.
    const int bits[] = {cmMachine::SERVERPATH_CHANGE, cmMachine::SEND_ALL_ACTIVE,
                        cmMachine::ASSIGNED, cmMachine::STARTD_SEEN};
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int bit : bits) {
        readers.emplace_back([&, bit] {
            while (!stop.load()) {
                a->lockMachineRead("reader");
                a->setFlag(bit);
                a->unlockMachine("reader");
                a->lockMachineRead("reader");
                a->clearFlag(bit);
                a->unlockMachine("reader");
            }
            a->lockMachineRead("reader");
            a->setFlag(bit);
            a->unlockMachine("reader");
        });
    }
    const int passes = 40;
    for (int i = 0; i < passes; ++i) {
        a->setLastUpdateTime(Clock::now());
        w.daemon().monitor_machines_pass(60);
    }
    stop.store(true);
    for (std::thread& t : readers) t.join();

    for (int bit : bits) EXPECT_TRUE(a->flagIsSet(bit)) << std::hex << bit;
    EXPECT_TRUE(a->flagIsSet(cmMachine::STARTD_UP));
    EXPECT_EQ(w.sent(AllCommands::VerifyJobs).size(), static_cast<size_t>(passes / 2));
}

}  // namespace
