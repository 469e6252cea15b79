// The state flags word of a machine is changed by threads that hold the
// machine lock only shared (machine monitoring marks VerifyJobs due while
// reports read the record): no change may be lost.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "cm/records/cmMachine.h"
#include "cm/support/MachineTestSupport.h"

namespace {

using MachineFlagsThreads = machtest::MachineFixture;

TEST_F(MachineFlagsThreads, ReadersSettingFlagsLoseNone) {
    cmMachine* m = make("busy");
    const int bits[] = {cmMachine::VERIFY_JOBS_DUE, cmMachine::ASSIGNED, cmMachine::HEARD_FROM,
                        cmMachine::STARTD_SEEN};
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int bit : bits) {
        threads.emplace_back([m, bit] {
            for (int i = 0; i < kRounds; ++i) {
                m->recordLock().pr();
                m->setFlag(bit);
                if (i + 1 < kRounds) m->clearFlag(bit);
                m->recordLock().v();
            }
        });
    }
    for (auto& t : threads) t.join();
    int expected = cmMachine::NOT_VERIFIED;
    for (int bit : bits) expected |= bit;
    EXPECT_EQ(m->state_flags(), expected);
}

}  // namespace
