// The daemon the process tests start: this test program run again with
// QW_TRANS_CHILD set. It listens on a free loopback TCP port (and on the Unix
// path in QW_CHILD_UNIX when set), answers transaction 100 with its int plus
// one, and logs the signals it takes.
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "log/Log.h"
#include "trans/CommandDriver.h"
#include "trans/InboundTransAction.h"
#include "trans/QwNetProcess.h"
#include "trans/support/EchoCommand.h"
#include "trans/support/TransSupport.h"

namespace {

class ChildDaemon : public QwNetProcess {
  public:
    explicit ChildDaemon(const char* mode) : QwNetProcess(1), mode_(mode) {
        streamListener().host = "127.0.0.1";
    }
    int initialize(int argc, char** argv) override {
        QwNetProcess::initialize(argc, argv);
        commandTable().registerCommand(100, "Echo", CommandDriver<EchoCommand>::run);
        return 0;
    }
    int config() override { return strcmp(mode_, "failconfig") == 0 ? -1 : 0; }
    void set_sigs() override {
        registerSignal(SIGINT);
        registerSignal(SIGTERM);
        registerSignal(SIGHUP);
    }
    int netprocessStreamPort() override { return 0; }
    const char* netprocessUnixPath() override { return getenv("QW_CHILD_UNIX"); }
    void handleSighup() override {
        dprintfx(dbg::ALWAYS, "ChildDaemon: SIGHUP taken on the signal thread.\n");
    }
    void handleSigterm() override {
        dprintfx(dbg::ALWAYS, "ChildDaemon: SIGTERM taken.\n");
        shutdown();
    }

  private:
    const char* mode_;
};

}  // namespace

int runChildDaemon(int argc, char** argv) {
    ChildDaemon daemon(getenv("QW_TRANS_CHILD"));
    int rc = daemon.main(argc, argv);
    dprintfx(dbg::ALWAYS, "ChildDaemon: main returned %d.\n", rc);
    return rc;
}
