// What the master's configuration step tells the central manager: a machine
// that runs neither a startd nor a schedd sends the daemons-here notice (169)
// with both settings; any other machine sends nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "master/Master.h"
#include "master/support/MasterConfigFixture.h"
#include "peers/RawRecord.h"
#include "trans/MachineQueue.h"
#include "trans/QueueCapture.h"

namespace mastertest {
namespace {

// Runs the master's init_params on small configurations and examines what it queued for the
// central manager. SetUp installs a QueueCapture in MachineQueue before the test body, and
// notices() picks the daemons-here transactions out of what it recorded. The capture is shared by
// the cases of the table, so each one empties it first and destroys its master at the end.
class MasterNoticesTest : public MasterConfigTest {
  protected:
    void SetUp() override {
        MasterConfigTest::SetUp();
        capture_ = std::make_shared<QueueCapture>();
        MachineQueue::setCapture(capture_);
    }
    void TearDown() override {
        // The master goes while the capture is still installed, so a transaction it queues on its
        // way out is recorded like the others.
        master_.reset();
        MachineQueue::setCapture(nullptr);
        MasterConfigTest::TearDown();
    }
    // The 169 notices captured so far.
    std::vector<CapturedTransaction> notices() const {
        std::vector<CapturedTransaction> out;
        for (const CapturedTransaction& t : capture_->records())
            if (t.number == AllCommands::SendDaemonsRunsHere) out.push_back(t);
        return out;
    }
    std::shared_ptr<QueueCapture> capture_;
};

TEST_F(MasterNoticesTest, AMachineWithoutStartdAndScheddTellsTheCentralManager) {
    struct Case {
        const char* what;
        const char* own;
        bool notice;
    } cases[] = {
        {"neither", " run_startd = false\n run_schedd = false\n", true},
        {"a startd", " run_startd = true\n run_schedd = false\n", false},
        {"a schedd", " run_startd = false\n run_schedd = true\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        capture_->clear();
        // c.own follows n1's header directly, so its indented lines belong to n1's stanza and not
        // to cm's.
        ASSERT_TRUE(configure("", std::string("cm: type = machine\n central_manager = true\n"
                                              "n1: type = machine\n") +
                                      c.own));
        master_->init_params();
        if (c.notice) {
            ASSERT_TRUE(capture_->waitFor(1, 10000));
            auto n = notices();
            ASSERT_EQ(1u, n.size());
            EXPECT_EQ("cm", n[0].target);
            EXPECT_EQ(QueueKind::CentralManager, n[0].kind);
            // The whole message is compared: two XDR integers of 0, four bytes each, in one frame.
            // An extra or missing field fails too.
            EXPECT_EQ(qwpeers::frame(qwpeers::xdrInt(0) + qwpeers::xdrInt(0)), n[0].bytes);
        } else {
            EXPECT_TRUE(notices().empty());
        }
        master_.reset();
    }
}

}  // namespace
}  // namespace mastertest
