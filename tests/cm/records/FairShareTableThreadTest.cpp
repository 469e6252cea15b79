// The fair-share table under several threads at once: schedds reporting,
// readers of used shares, queries, a decay pass and saves, as the listener
// threads, the dispatch thread and the reconfiguration use it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cm/records/FairShareTable.h"
#include "cm/support/ClassUserSupport.h"
#include "model/FairShare.h"
#include "thread/Clock.h"

namespace {

// Four reporting threads send 200 rounds each into one shared table while three others read shares
// and query data, run the update pass, and save to temporary files until a stop flag is set. The
// reporters are joined first and the flag raised after that, so the readers overlap with the whole
// run of reports. The totals are read once no other thread of the test is left. As a schedd's new
// report replaces its last one, they come out the same however the threads interleave.
constexpr int64_t kStart = 1700000000;

TEST(FairShareTableThreads, ConcurrentReportsEndInTheSumOfEveryScheddsLastReport) {
    Clock::ManualScope clock(kStart * 1000);
    FairShare::set(168, 100);
    cmFairShare::number_of_processors = 1;
    cmFairShare::setRates();
    cutest::LogCapture quiet;
    cmFairShareHashtable table(string("globalCMFairShareHashtable"));
    constexpr int kSchedds = 4;
    constexpr int kRounds = 200;
    const char* users[] = {"u0", "u1", "u2", "u3", "u4"};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int s = 0; s < kSchedds; ++s) {
        threads.emplace_back([&, s] {
            string schedd(("schedd" + std::to_string(s)).c_str());
            for (int r = 1; r <= kRounds; ++r) {
                FairShareHashtable t(string("CM::") + schedd);
                for (const char* u : users) {
                    // The value differs by schedd and grows by round: schedd 2 reports 3 in round
                    // 1 and 600 in round 200. A lost last report or one added twice would
                    // therefore shift the sum.
                    auto* d = new FairShareData(string(u), r * (s + 1), kStart, 0, -1, 0);
                    t.do_insert(d->fsKey(), d, "test");
                }
                table.receiveNewData(schedd, &t, "test");
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop) {
            int ks = 0;
            for (const char* u : users) table.get_used_shares(FairShare::formKey(string(u), 0), ks);
            Vector<string> names;
            Vector<int> types, total, used, usedKs;
            table.getQueryData(names, types, total, used, usedKs);
        }
    });
    threads.emplace_back([&] {
        while (!stop) table.update_ALL("test");  // the clock stands still: no decay
    });
    threads.emplace_back([&] {
        while (!stop) {
            FILE* f = tmpfile();
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(table.saveToFile(f), 0);
            fclose(f);
        }
    });
    for (int s = 0; s < kSchedds; ++s) threads[static_cast<size_t>(s)].join();
    stop = true;
    for (size_t i = kSchedds; i < threads.size(); ++i) threads[i].join();

    // Each schedd's last report was kRounds * (s + 1): 200 * (1 + 2 + 3 + 4).
    for (const char* u : users) {
        cmFairShareData* d = table.record(FairShare::formKey(string(u), 0));
        ASSERT_NE(d, nullptr);
        EXPECT_DOUBLE_EQ(d->cpu(), kRounds * 10.0) << u;
        // One contribution per schedd, not one per report: 800 reports leave four entries.
        EXPECT_EQ(d->scheddContributions->count(), static_cast<uint64_t>(kSchedds));
    }
    // These settings are static and outlive the test, so they are put back for the tests that
    // follow.
    FairShare::set(168, 0);
    cmFairShare::number_of_processors = 0;
    cmFairShare::setRates();
}

}  // namespace
