// What the drain and resume requests decide on a machine record: which run
// classes a class list marks drained (or clears), and the state a resumed
// startd is given by what it runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/commands/DrainCommands.h"
#include "cm/records/cmMachine.h"
#include "cm/support/StartdReportSupport.h"
#include "model/QwRunclass.h"
#include "model/QwRunpolicy.h"
#include "peers/SimMachines.h"

using srtest::MachineWorld;
using srtest::specOf;

namespace {

class DrainCommands : public MachineWorld {
  protected:
    cmMachine* described(const std::string& line) {
        cmMachine* m = machine("dc" + std::to_string(made_++));
        qwpeers::fillSimMachine(specOf("dc " + line), *m);
        return m;
    }
    // The names of the machine's drained classes, in the policy's order.
    static std::string drained(cmMachine& m) {
        std::string out;
        for (QwRunclass* c : m.runpolicy()->classes().records())
            if (c->state() & QwRunclass::DRAINED) out += (out.empty() ? "" : " ") + c->name().str();
        return out;
    }

  private:
    int made_ = 0;
};

Vector<string> names(const std::vector<const char*>& list) {
    Vector<string> out;
    for (const char* n : list) out.insert(string(n));
    return out;
}

TEST_F(DrainCommands, AClassListMarksTheNamedClassesOrAllOfThem) {
    struct {
        std::vector<const char*> list;
        bool drain;
        const char* before;  // classes line
        int marked;
        const char* drainedAfter;
    } cases[] = {
        {{"b"}, true, "a:1,b:1,c:1", 1, "b"},
        // Unknown names are passed over.
        {{"nosuch", "c", "a"}, true, "a:1,b:1,c:1", 2, "a c"},
        {{"nosuch"}, true, "a:1,b:1,c:1", 0, ""},
        // "allclasses" first stands for every class, whatever follows.
        {{"allclasses", "nosuch"}, true, "a:1,b:1,c:1", 3, "a b c"},
        // Anywhere else it is only a name.
        {{"b", "allclasses"}, true, "a:1,b:1,c:1", 1, "b"},
        {{}, true, "a:1,b:1,c:1", 0, ""},
        // Resume clears the mark of the named classes only (state 2: drained).
        {{"a"}, false, "a:1:2,b:1:2,c:1:2", 1, "b c"},
        {{"allclasses"}, false, "a:1:2,b:1:2,c:1", 3, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.before) + (c.drain ? " drain" : " resume") + " " +
                     (c.list.empty() ? "" : c.list[0]));
        cmMachine* m = described(std::string("cpus=3 classes=") + c.before);
        EXPECT_EQ(ClassDrainCommand::markClasses(*m, names(c.list), c.drain), c.marked);
        EXPECT_EQ(drained(*m), c.drainedAfter);
    }
}

TEST_F(DrainCommands, AResumedStartdIsIdleRunningOrBusyByWhatItRuns) {
    struct {
        const char* line;
        const char* state;
    } cases[] = {
        {"cpus=2 classes=small:2", "Idle"},
        {"cpus=2 running=1 classes=small:2:0:1", "Running"},
        // Every starter in use.
        {"cpus=2 running=2 classes=small:2:0:2", "Busy"},
        {"cpus=4 running=2 max_starters=2 classes=small:2:0:1,large:2:0:1", "Busy"},
        {"cpus=4 running=2 max_starters=3 classes=small:2:0:1,large:2:0:1", "Running"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        cmMachine* m = described(c.line);
        EXPECT_STREQ(ResumeInboundTransaction::resumedState(*m), c.state);
    }
}

}  // namespace
