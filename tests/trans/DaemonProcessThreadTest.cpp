/*
 * Runs this test program again as a child daemon and watches it from outside, through its log
 * lines, its sockets and its exit status. Tests that need a serving child first wait for the log
 * line naming its port, since a signal or connection could otherwise arrive before the child is
 * ready for it.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <string>

#include "peers/ChildProcess.h"
#include "peers/PeerConversation.h"

using qwpeers::ChildProcess;
using qwpeers::PeerConversation;

namespace {

// This test program, run again as the child daemon (see support/ChildDaemon.cpp).
ChildProcess::Options daemonOptions(const std::string& mode) {
    ChildProcess::Options o;
    o.program = "/proc/self/exe";
    o.env = {"QW_TRANS_CHILD=" + mode};
    return o;
}

int startedPort(ChildProcess& child) {
    // The port is learned from the child's log; -1 stands for no such line within 20 seconds.
    auto m = child.waitForLine("stream listener: listening on TCP port ([0-9]+)", 20000);
    return m ? std::stoi((*m)[1]) : -1;
}

int echo(PeerConversation* c, int value) {
    // -1 covers a null connection, a failed send and an absent answer. A served value comes back
    // one higher, 10 as 11.
    if (!c || !c->sendHeader(AllCommands{100}, "child-peer") || !c->sendIntRecord(value)) return -1;
    return c->readAck().value_or(-1);
}

TEST(DaemonProcess, ServesTakesSignalsAndStopsOnSigterm) {
    ChildProcess child;
    ChildProcess::Options o = daemonOptions("serve");
    o.env.push_back("QW_CHILD_UNIX=" + child.dir() + "/child.sock");
    ASSERT_TRUE(child.start(o));
    int port = startedPort(child);
    ASSERT_GT(port, 0) << child.log();
    ASSERT_TRUE(child.waitForLine("listening on Unix socket", 20000)) << child.log();
    EXPECT_EQ(11, echo(PeerConversation::connectTcp("127.0.0.1", port).get(), 10));
    EXPECT_EQ(21, echo(PeerConversation::connectUnix(child.dir() + "/child.sock").get(), 20));

    ASSERT_TRUE(child.signal(SIGHUP));
    // Waiting for this line puts the next echo after the signal, so the echo proves that SIGHUP
    // leaves the daemon serving.
    EXPECT_TRUE(child.waitForLine("SIGHUP taken on the signal thread", 20000)) << child.log();
    EXPECT_EQ(31, echo(PeerConversation::connectTcp("127.0.0.1", port).get(), 30));

    ASSERT_TRUE(child.signal(SIGTERM));
    auto status = child.waitExit(30000);
    ASSERT_TRUE(status) << child.log();
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(0, WEXITSTATUS(*status));
    EXPECT_TRUE(child.waitForLine("SIGTERM taken", 1000));
    EXPECT_TRUE(child.waitForLine("main returned 0", 1000)) << child.log();
}

TEST(DaemonProcess, AnUnregisteredSignalKeepsItsDefault) {
    ChildProcess child;
    ASSERT_TRUE(child.start(daemonOptions("serve")));
    ASSERT_GT(startedPort(child), 0) << child.log();
    ASSERT_TRUE(child.signal(SIGUSR1));
    auto status = child.waitExit(30000);
    ASSERT_TRUE(status) << child.log();
    // The child must be ended by the signal itself, not by an exit: the default action of SIGUSR1
    // is to terminate.
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(SIGUSR1, WTERMSIG(*status));
}

TEST(DaemonProcess, AFailedStartExitsWithStatus1) {
    ChildProcess child;
    ASSERT_TRUE(child.start(daemonOptions("failconfig")));
    auto status = child.waitExit(30000);
    ASSERT_TRUE(status) << child.log();
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(1, WEXITSTATUS(*status));
    EXPECT_TRUE(child.waitForLine("start-up failed in config", 1000)) << child.log();
}

}  // namespace
