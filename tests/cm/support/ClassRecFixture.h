// A daemon object with a configuration for the tests of the class, user and
// group records, which empties the class index and the user and group lists
// again at the end (the daemon never does: its records live as long as it).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmStep.h"
#include "cm/support/ClassUserSupport.h"

namespace cutest {

class RecordsTest : public ::testing::Test {
  protected:
    // The configuration text to read before each test; none installed when empty.
    virtual std::string configText() const { return ""; }

    void SetUp() override;
    void TearDown() override;

    // The class of that name through the index, made when missing (under the
    // index lock, as every caller holds it).
    ClassRec* classOf(const char* name);
    // The class when the index has it, else null (no reference kept).
    ClassRec* findClass(const char* name);
    int classCount() { return daemon->classpath.count(); }

    // A step of the given id, held by the test until the end.
    cmStep* newStep(const char* id, uint32_t sequence = 0);
    // A step of user, group and class, with its records bound as admission
    // binds them.
    cmStep* stepOf(const char* id, const char* user, const char* group, const char* cls,
                   uint32_t sequence = 0);

    std::unique_ptr<cm> daemon;
    std::unique_ptr<InstalledConfig> config;

  private:
    std::vector<cmStep*> steps_;
};

// Puts AuxClassRec::admitStep back when it goes.
class AdmitRecorder {
  public:
    AdmitRecorder();
    ~AdmitRecorder();
    AdmitRecorder(const AdmitRecorder&) = delete;
    AdmitRecorder& operator=(const AdmitRecorder&) = delete;
    // Whether an admitted step also leaves its not-queued queues and counts
    // as queued, as the system queues would make it.
    bool takeIn = true;
    std::vector<cmStep*> admitted;

  private:
    static void record(cmStep* step);
    static AdmitRecorder* current_;
    void (*saved_)(cmStep*);
};

}  // namespace cutest
