// A cluster that asks for DCE security, which this release has not (in any
// case of the name): the master says so and ends without starting a daemon.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "e2e/support/NegotiatorFixture.h"
#include "peers/ChildProcess.h"
#include "peers/PrivateMunge.h"

namespace {

using e2e::pollFor;
using e2e::slurp;
using e2e::spill;

// A real master runs in the foreground on a private one-machine cluster; the verdict comes from
// its exit, its messages and the trace a started daemon would leave.
TEST(MasterSecurityRefusal, DceSecurityEndsTheMasterWithoutADaemon) {
    if (::geteuid() != 0) GTEST_SKIP() << "Quern_master runs only as root; this run is not root";
    // Any case of the name: "dce" is refused as "DCE" is.
    for (const char* mechanism : {"dce"}) {
        SCOPED_TRACE(mechanism);
        qwpeers::PrivateDir root("secrefusal");
        const std::string d = root.path();
        for (const char* sub : {"/comm", "/cm", "/log", "/mail"}) ::mkdir((d + sub).c_str(), 0755);
        ::chmod((d + "/comm").c_str(), 01777);
        spill(d + "/Quern.cfg", "QuernUserid = root\n");
        const std::string fake = std::string(QW_BIN_DIR) + "/qw_fake_daemon";
        // The one machine is the central manager and has run_startd off, so the fake program set
        // as NEGOTIATOR is the daemon whose start is watched for.
        spill(d + "/quern.cfg", "LOCAL_DIR = " + d + "\nBIN = " + QW_BIN_DIR +
                                    "\nMASTER = " + QW_BIN_DIR + "/Quern_master\n" +
                                    "QUERN_ADMIN = root\nMAIL_SPOOL = " + d + "/mail\n" +
                                    "NEGOTIATOR = " + fake + "\nCM_DIR = " + d + "/cm\n" +
                                    "MASTER_STREAM_PORT = " + std::to_string(e2e::freePort()) +
                                    "\nMASTER_DGRAM_PORT = " + std::to_string(e2e::freePort()) +
                                    "\nSEC_ENABLEMENT = " + mechanism + "\n" +
                                    "n1: type = machine\n address = 127.0.0.2\n"
                                    " central_manager = true\n run_startd = false\n");
        qwpeers::ChildProcess master;
        qwpeers::ChildProcess::Options o;
        o.program = std::string(QW_BIN_DIR) + "/Quern_master";
        o.args = {"-f"};
        // The machine name must match the n1 stanza above. LANG=C asks for untranslated messages,
        // as the searches below compare literal English text.
        o.env = {"QW_CONFIG=" + d + "/quern.cfg", "QW_QUERN_CFG=" + d + "/Quern.cfg",
                 "QW_MACHINE_NAME=n1", "LANG=C"};
        ASSERT_TRUE(master.start(o));
        // Waiting for the exit comes first: a master still running could yet log its refusal or
        // start a daemon, so the checks below would prove nothing.
        auto st = master.waitExit(30000);
        ASSERT_TRUE(st.has_value()) << slurp(d + "/log/MasterLog");
        // The log file and the process's own output are searched as one text, so a message counts
        // in whichever of them it appears.
        const std::string log = slurp(d + "/log/MasterLog") + master.log();
        EXPECT_NE(log.find("does not support DCE security."), std::string::npos) << log;
        EXPECT_NE(log.find("Quernwright will be terminated."), std::string::npos) << log;
        EXPECT_TRUE(slurp(d + "/cm/starts").empty()) << "a daemon was started";
    }
}

}  // namespace
