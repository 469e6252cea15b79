// The machine query over a socket pair: which machines each kind of request
// answers (every listed machine, the hosts named, nothing for a request of
// no known kind), the ending integer, and a request that does not read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/CmdParms.h"
#include "cm/records/cmMachine.h"
#include "cm/support/CollectorWorld.h"
#include "cm/support/QueryAnswer.h"
#include "model/QwMachine.h"
#include "peers/RawRecord.h"
#include "stream/QwStream.h"
#include "trans/AllCommands.h"
#include "util/Element.h"

namespace {

struct MachineAnswer {
    std::vector<std::string> names;
    int ending = -1;
    bool read = false;
};

MachineAnswer readAnswer(const std::string& bytes) {
    MachineAnswer a;
    a.read = cmtest::readQueryAnswer(bytes, [&](Element* e) {
        if (auto* m = dynamic_cast<QwMachine*>(e)) a.names.push_back(m->name().str());
    }, &a.ending);
    return a;
}

std::string request(int flags, const std::vector<std::string>& hosts = {}) {
    QueryParms p(1);
    p.setFlags(flags);
    for (const std::string& h : hosts) p.hosts().insert(string(h.c_str()));
    // On the stack: a record outlives elementRecord's deallocate.
    return qwpeers::elementRecord(&p);
}

cmMachine* machineOf(const std::string& name) {
    Machine* found = Machine::get_machine(name.c_str());
    auto* m = dynamic_cast<cmMachine*>(found);
    if (found) found->rel_ref("test");
    return m;
}

class MachineQuery : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(w.admission().ok()) << w.admission().error();
        // node01 and node02 reported; node03 is configured and silent;
        // node04 never reported but has a provisioning node; a machine
        // outside the configuration reported.
        for (const char* n : {"node01", "node02", "node03", "node04", "schedd1"}) {
            cmMachine* m = machineOf(n);
            ASSERT_NE(m, nullptr);
            m->clearFlag(cmMachine::HEARD_FROM);
            m->set_provision_node(0);
        }
        machineOf("node01")->setFlag(cmMachine::HEARD_FROM);
        machineOf("node02")->setFlag(cmMachine::HEARD_FROM);
        machineOf("node04")->set_provision_node(1);
        stranger = w.machine("stranger");
        stranger->setFlag(cmMachine::HEARD_FROM);
    }
    MachineAnswer ask(const std::string& payload) {
        return readAnswer(w.run(nullptr, AllCommands::QueryMachines, payload).reply);
    }
    colltest::CollectorWorld w;
    cmMachine* stranger = nullptr;
};

TEST_F(MachineQuery, AllListsTheReportedMachinesOfTheConfigurationAndProvisionedOnes) {
    MachineAnswer a = ask(request(QueryParms::ALL));
    ASSERT_TRUE(a.read);
    EXPECT_EQ(a.names, (std::vector<std::string>{"node01", "node02", "node04"}));
    EXPECT_EQ(a.ending, 0);
}

TEST_F(MachineQuery, HostsListsTheNamedMachinesThatAreListable) {
    MachineAnswer a = ask(request(QueryParms::BY_HOSTS, {"node02", "node03", "nosuchhost",
                                                         stranger->name().str(), "node02"}));
    ASSERT_TRUE(a.read);
    EXPECT_EQ(a.names, std::vector<std::string>{"node02"});
}

TEST_F(MachineQuery, ARequestOfNoKnownKindAnswersNoMachines) {
    MachineAnswer a = ask(request(QueryParms::BY_USERS));
    ASSERT_TRUE(a.read);
    EXPECT_TRUE(a.names.empty());
    EXPECT_EQ(a.ending, 0);
}

TEST_F(MachineQuery, ARequestThatDoesNotReadIsNotAnswered) {
    colltest::HandlerRun r =
        w.run(nullptr, AllCommands::QueryMachines, qwpeers::frame(qwpeers::xdrInt(7)));
    EXPECT_EQ(r.reply, "");
}

}  // namespace
