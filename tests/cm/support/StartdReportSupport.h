// Fixtures of the tests of a machine's startd reports, server path,
// initiators and machine groups: startd reports encoded as a startd sends
// them (the machine group instance, then the machine record, in one record)
// from simulated machine descriptions, and a daemon object with a
// configuration, a scheduler and machines held for the test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/cmMachine.h"
#include "cm/support/ClassRecFixture.h"
#include "peers/SimMachines.h"
#include "trans/QueueCapture.h"

class QwMachine;

namespace srtest {

// One machine of the simulated description line.
qwpeers::SimMachineSpec specOf(const std::string& line);

// The bytes of one startd report of spec (record marks included); adjust
// changes the machine record before it is encoded (for fields the
// description has no key for).
std::string startdReport(const qwpeers::SimMachineSpec& spec,
                         const std::function<void(QwMachine&)>& adjust = {});

// The body of the record that bytes hold (fragment marks taken out), and the
// first keep bytes of it as one record again: a record that ends early.
std::string unframe(const std::string& bytes);
std::string truncated(const std::string& bytes, size_t keep);

class MachineWorld : public cutest::RecordsTest {
  protected:
    // The cluster's settings; the fixture adds MACHPRIO = 0 - LoadAvg when
    // the text gives no MACHPRIO.
    virtual std::string clusterText() const { return ""; }
    // 0 hold-and-defer, 1 backfill, 2 external.
    virtual int schedulerType() const { return 1; }
    std::string configText() const override;

    void SetUp() override;
    void TearDown() override;

    // A machine record of that name, held until the test ends.
    cmMachine* machine(const std::string& name);
    // One startd report read into the machine from a memory stream; answers
    // startdInfo's result.
    int report(cmMachine* m, const qwpeers::SimMachineSpec& spec,
               const std::function<void(QwMachine&)>& adjust = {});
    int report(cmMachine* m, const std::string& line,
               const std::function<void(QwMachine&)>& adjust = {});
    int reportBytes(cmMachine* m, const std::string& bytes);
    // Waits until no server-path thread is running (polled, with a deadline).
    bool settle();
    // The machines of the server path, in its order.
    std::vector<std::string> serverPath();
    std::vector<std::string> cloudServerPath();
    // Whether the dispatch event is posted; clears it.
    bool takeCycleRequest();

    std::shared_ptr<QueueCapture> capture;

  private:
    std::vector<cmMachine*> machines_;
};

// Empties the daemon's table of machine groups: every group loses its
// members and the table's reference.
void dissolveMachineGroups(cm& daemon);

}  // namespace srtest
