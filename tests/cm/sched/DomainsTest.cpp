// The class domains the scheduler numbers at its start: classes that share
// a machine with a known domain join it, each machine that serves no class
// is a domain of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/records/ClassRec.h"
#include "cm/records/cmMachine.h"
#include "cm/sched/Hard.h"
#include "cm/support/ClassRecFixture.h"

namespace {

class Domains : public cutest::RecordsTest {
  protected:
    void TearDown() override {
        for (cmMachine* m : machines_) {
            daemon->serverpath.dequeue(m);
            m->rel_ref("test");
        }
        cutest::RecordsTest::TearDown();
    }
    // A machine on the server path serving the classes.
    void machine(const char* name, const std::vector<const char*>& classes) {
        auto* m = new cmMachine;
        m->get_ref("test");
        m->setName(string(name));
        for (const char* c : classes) m->get_runclass(classOf(c));
        daemon->serverpath.enqueue(m, m);
        machines_.push_back(m);
    }
    std::vector<cmMachine*> machines_;
};

TEST_F(Domains, ClassesSharingAMachineJoinTheFirstKnownDomain) {
    for (const char* c : {"a", "b", "c", "d"}) classOf(c);
    machine("m1", {"a", "b"});
    machine("m2", {"c", "d"});
    machine("m3", {"b", "c"});  // b is known (1): c joins it
    machine("m4", {});
    Hard hard;
    hard.scheduler_init();
    EXPECT_EQ(hard.num_domains, 3);
    EXPECT_EQ(findClass("a")->domain, 1);
    EXPECT_EQ(findClass("b")->domain, 1);
    EXPECT_EQ(findClass("c")->domain, 1);
    EXPECT_EQ(findClass("d")->domain, 3);
}

}  // namespace
