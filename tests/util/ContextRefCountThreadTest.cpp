// References taken and released from many threads at once: the count stays
// exact and the last release, whichever thread makes it, deletes the record.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "util/Context.h"

namespace {

class Watched : public Context {
  public:
    explicit Watched(std::atomic<int>* deaths) : deaths_(deaths) {}
    ~Watched() override { ++*deaths_; }

  private:
    std::atomic<int>* deaths_;
};

}  // namespace

TEST(ContextRefCountThreads, ConcurrentReferencesBalanceAndDeleteOnce) {
    std::atomic<int> deaths{0};
    auto* rec = new Watched(&deaths);
    rec->get_ref("owner");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([rec] {
            for (int i = 0; i < 2000; ++i) {
                rec->get_ref("worker");
                EXPECT_GE(rec->display_ref(), 2);
                rec->rel_ref("worker");
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(rec->display_ref(), 1);
    EXPECT_EQ(deaths, 0);

    // The last of several holders deletes it, exactly once.
    for (int t = 0; t < 8; ++t) rec->get_ref("holder");
    rec->rel_ref("owner");
    threads.clear();
    for (int t = 0; t < 8; ++t) threads.emplace_back([rec] { rec->rel_ref("holder"); });
    for (auto& th : threads) th.join();
    EXPECT_EQ(deaths, 1);
}
