/*
 * Runs the central manager's framework as a daemon that only copies jobs and answers queries about
 * them. initialize points central manager traffic at a local socket, and startThreads opens the
 * helper's own socket before it starts the refresh thread. That thread alternates between
 * refreshOnce and a timed wait on the dispatch event. Each refresh queues one transaction, blocks
 * until that transaction has ended, and then hands the received list either to JobCopy::replace or
 * to JobCopy::discard.
 */
#include "cm/qryhelper/QryHelper.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "api/CmdParms.h"
#include "cm/commands/QueryHandOff.h"
#include "cm/qryhelper/GetJobsFromCM.h"
#include "cm/qryhelper/HandedQueryJobs.h"
#include "cm/qryhelper/JobCopy.h"
#include "log/Log.h"
#include "model/Job.h"
#include "stream/NetRecordStream.h"
#include "thread/Semaphore.h"
#include "thread/Thread.h"
#include "trans/CommandDriver.h"
#include "trans/Machine.h"
#include "trans/MachineQueue.h"

namespace {

constexpr const char* kRefresh = "bool QryHelper::refreshOnce()";

}  // namespace

int QryHelper::initialize(int argc, char** argv) {
    int rc = cm::initialize(argc, argv);
    if (rc < 0) return rc;
    // The refresh goes to the central manager of this machine over its
    // Unix-domain socket, where the kernel vouches for the helper.
    const std::string cmSocket = centralManagerSocket();
    // The lambda keeps its own copy of the path because the resolver is called long after this
    // function has returned. Queues of other kinds still resolve the default way.
    MachineQueue::setResolver([cmSocket](Machine& m, QueueKind kind, QueueEndpoint& where) {
        if (kind != QueueKind::CentralManager) return MachineQueue::defaultResolve(m, kind, where);
        where.host.clear();
        where.port = -1;
        where.unixPath = cmSocket;
        return true;
    });
    return 0;
}

void QryHelper::registerCommands() {
    CommandTable& table = commandTable();
    // Both query commands run the same driver, since what arrives on the socket is a handed-over
    // query and not a client's own request.
    table.registerCommand(static_cast<int>(AllCommands::QueryJobs),
                          transaction_name(AllCommands::QueryJobs),
                          &CommandDriver<HandOffReceipt>::run);
    table.registerCommand(static_cast<int>(AllCommands::QueryJobSchedd),
                          transaction_name(AllCommands::QueryJobSchedd),
                          &CommandDriver<HandOffReceipt>::run);
}

bool QryHelper::admitConversation(const ConversationHeader&, NetRecordStream& stream,
                                  std::string* why) {
    const ConnectionIdentity& id = stream.identity();
    // Both conditions are needed: a daemon identity that did not come from the local peer check is
    // refused too. The reason is written only when the caller passed somewhere to put it.
    if (id.source == ConnectionIdentity::Source::LocalPeer && id.daemon) return true;
    if (why) *why = "only the daemons' user or root hands job queries to the query helper";
    return false;
}

const char* QryHelper::netprocessUnixPath() {
    // The path is built on the first call and kept in the member, because the returned pointer
    // must stay valid after the call.
    if (helperPath_.empty())
        helperPath_ = string((commDirectory().str() + "/" + QueryHandOff::SocketFileName).c_str());
    return helperPath_.c_str();
}

std::string QryHelper::centralManagerSocket() {
    return commDirectory().str() + "/" + NegotiatorUnixStreamFileName;
}

void QryHelper::form_logfilename(string& out) {
    // An empty name from the base class stays empty, so the suffix never becomes a file name by
    // itself.
    cm::form_logfilename(out);
    if (!out.empty()) out += ".qryhelper";
}

void QryHelper::handleSighup() {
    reconfig();
}

int QryHelper::refreshPeriod(const char* text) {
    if (!text || !*text) return DEFAULT_PERIOD;
    char* end = nullptr;
    errno = 0;
    // With a limit of INT_MAX / 1000 = 2147483, "30" gives 30, while "5s" (text left over), "0",
    // "-3" and "2147484" all give DEFAULT_PERIOD. An unset or empty text gives it too, but without
    // the log line.
    long v = std::strtol(text, &end, 10);
    // A period the timer cannot take, or none at all, would ask without pause.
    if (errno != 0 || end == text || *end != '\0' || v < 1 || v > INT_MAX / 1000) {
        dprintfx(dbg::ALWAYS,
                 "QRYHELPER_INTERVAL = \"%s\" is not a whole positive number of seconds; the "
                 "jobs are fetched every %d seconds.\n",
                 text, DEFAULT_PERIOD);
        return DEFAULT_PERIOD;
    }
    return static_cast<int>(v);
}

int QryHelper::startThreads() {
    // Only the daemons may connect; the peer check refuses anyone else too.
    unixListener().mode = 0600;
    // Listening comes first: when it fails, the daemon ends with status 1 and no refresh thread
    // has been started.
    if (startUnixConnectionThread() < 0) {
        dprintfx(dbg::ALWAYS, "%s: cannot listen for job queries; the daemon ends.\n",
                 qryhelperName);
        setExitStatus(1);
        return -1;
    }
    int rc = Thread::start(Thread::default_attrs, &QryHelper::refreshThread, this, 0,
                           "negotiateThread");
    if (rc < 0) {
        dprintfx(dbg::ALWAYS, "Cannot start new negotiation thread. rc = %d.\n", rc);
        setExitStatus(1);
        shutdown();
    }
    setStarted();
    return 0;
}

void QryHelper::refreshThread(void* self) {
    static_cast<QryHelper*>(self)->refreshLoop();
}

bool QryHelper::refreshOnce() {
    // Built once, on the first refresh, and shared by every later request, so nothing may change
    // or delete it between refreshes.
    static QueryParms* parms = [] {
        auto* p = new QueryParms;  // kept for the daemon's life
        GetJobsFromCM::fillParms(*p);
        return p;
    }();
    dprintfx(dbg::ALWAYS, "Get updated jobs from CM.\n");
    // The transaction gets the addresses of these locals, so this function must not return before
    // the wait on the semaphore is over.
    UiList<Job> received;
    std::atomic<bool> complete{false};
    Semaphore done(0);
    dprintfx(dbg::LOCKING,
             "LOCK: (%s) Initialized lock GetJobsFromCM lock as held for read by %d readers.  "
             "Current state is %s, %d shared locks\n",
             kRefresh, 1, done.state_text(), 1);
    auto* t = new GetJobsFromCM(parms, &received, &done, &complete);
    Machine* own = Machine::get_machine(ownMachineName().c_str());
    if (own) {
        own->queueCentralManager(t);  // releases t when the queue is closed
        own->rel_ref(kRefresh);
    } else {
        // Without a machine to queue on, taking and dropping a reference releases the transaction
        // unsent. That end also gives the semaphore back, and complete is still false, so the
        // previous copy stays.
        t->get_ref(kRefresh);
        t->rel_ref(kRefresh);
    }
    // The transaction's end gives the lock back.
    done.p();
    done.v();
    if (!complete.load()) {
        // An answer cut short is not the queue: the jobs answered from stay
        // those of the last refresh that came whole.
        dprintfx(dbg::ALWAYS,
                 "The jobs could not be fetched from the central manager; the previous copy is "
                 "kept.\n");
        JobCopy::discard(received);
        return false;
    }
    JobCopy::replace(*this, received);
    return true;
}

void QryHelper::refreshLoop() {
    // Read once when the thread starts; a later change of the variable has no effect on the
    // running loop.
    const int period = refreshPeriod(getenv("QRYHELPER_INTERVAL"));
    for (;;) {
        // The first fetch happens before any wait, so the helper has jobs to answer from as early
        // as possible. The period is counted from the end of one refresh to the start of the next.
        refreshOnce();
        if (dispatch_timer.enable(static_cast<int64_t>(period) * 1000, &dispatch_event) == 1) {
            int code = dispatch_event.wait();
            // The event can be posted before the time is up, so the timer is stopped here rather
            // than left to fire into a later round.
            dispatch_timer.cancel();
            if (code < 0) return;  // the event goes with the daemon
            consumeDispatchPost();
        }
    }
}
