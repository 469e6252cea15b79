/*
 * Checks an order to checkpoint a job step, then either aborts the step's running helper or starts
 * a thread that runs the helper as the job's user and reports how it ended. do_command fills
 * parms_, acceptTime_ and requester_ before it starts the thread, and runCkptProcess then works
 * from them without a lock. The start update is queued before the thread exists, so it goes into
 * the queue ahead of the end update. A reference taken for the thread keeps the order alive until
 * the thread is done with it.
 */
#include "master/CheckpointOrders.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "master/Master.h"
#include "master/MasterUserProcess.h"
#include "model/CkptUpdateData.h"
#include "model/CkptUpdateOutboundTransaction.h"
#include "thread/Clock.h"
#include "thread/Event.h"
#include "thread/Thread.h"
#include "trans/Machine.h"

namespace {

// The checkpoint debug category.
constexpr uint64_t kCkpt = 0x200;
const char* const kHelperName = "qw_cvrk-checkpoint";
const char* const kSourceFile = "master/MasterCommands";
// The most of the helper's standard error an update carries.
constexpr size_t kMaxErrorText = 64 * 1024;

// Which of the two checkpoint files of a directory was written last: 1 for
// ckpt_1, else 0. A new checkpoint goes to the other, so that the last good
// one stays while the next is written.
int getCorvaneCkptTag(const std::string& directory) {
    struct stat s0, s1;
    bool has0 = ::lstat((directory + "/ckpt_0").c_str(), &s0) == 0;
    bool has1 = ::lstat((directory + "/ckpt_1").c_str(), &s1) == 0;
    // With neither file present the answer is also 0, so an empty directory gets ckpt_1 first.
    if (!has1) return 0;
    if (!has0) return 1;
    // Times count in whole seconds. With ckpt_0 written at 100 and ckpt_1 at 160 the answer is 1
    // and ckpt_0 is written next; equal times answer 0.
    return s1.st_mtime > s0.st_mtime ? 1 : 0;
}

// Reads the helper's standard error until it closes or the helper has ended
// and nothing more is waiting; keeps at most kMaxErrorText bytes.
std::string readStdErr(int fd, const Process& helper) {
    std::string text;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The 200 ms limit makes the loop come round to the test of helper.running() even while
        // nothing arrives.
        int r = ::poll(&p, 1, 200);
        if (r < 0 && errno == EINTR) continue;
        if (r > 0) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // poll also reports a closed pipe as ready; read then answers 0, which ends the loop.
            if (n <= 0) break;
            // Bytes past the limit are still read and dropped, since a helper facing a full pipe
            // would block and never end. With 65000 bytes kept and 4096 just read, 536 are
            // appended.
            if (text.size() < kMaxErrorText)
                text.append(buf, std::min(static_cast<size_t>(n), kMaxErrorText - text.size()));
            // Going straight back to poll drains what is waiting before the helper's end is looked
            // at.
            continue;
        }
        // A helper that left a child holding its standard error open has
        // still ended: take what is there and stop.
        if (r == 0 && !helper.running()) break;
    }
    return text;
}

}  // namespace

MasterCkptOrderInboundTransaction::MasterCkptOrderInboundTransaction(QwStream* stream,
                                                                     Machine* machine)
    : InboundTransAction(stream, machine) {}

// The reference lasts as long as the order, so the checkpoint thread can still queue its last
// update through requester_.
MasterCkptOrderInboundTransaction::~MasterCkptOrderInboundTransaction() {
    if (requester_) requester_->rel_ref("MasterCkptOrderInboundTransaction");
}

// "/opt/qw/bin/starter" gives "/opt/qw/bin/qw_cvrk-checkpoint" and "/starter" gives
// "/qw_cvrk-checkpoint". A name without a slash, or an empty one, gives "./qw_cvrk-checkpoint".
std::string MasterCkptOrderInboundTransaction::helperPath(const std::string& starterProgram) {
    size_t slash = starterProgram.rfind('/');
    std::string dir;
    if (slash == std::string::npos)
        dir = ".";
    else if (slash == 0)
        dir = "/";
    else
        dir = starterProgram.substr(0, slash);
    return dir + (dir == "/" ? "" : "/") + kHelperName;
}

// The answer depends on what is on disk at the moment of the call, and may change once a helper
// has written its file.
std::string MasterCkptOrderInboundTransaction::ckptFile(const std::string& directory) {
    return directory + "/ckpt_" + (getCorvaneCkptTag(directory) == 0 ? "1" : "0");
}

// Each string stays one argument, so blanks in a directory name do no harm. An orderType of 2
// gives four arguments, the last being "-k".
std::vector<std::string> MasterCkptOrderInboundTransaction::helperArguments(
    const std::string& helper, const std::string& jobId, const std::string& ckptFile,
    int orderType) {
    std::vector<std::string> argv{helper, jobId, ckptFile};
    if (orderType != 0 && orderType != 1) argv.emplace_back("-k");
    return argv;
}

std::string MasterCkptOrderInboundTransaction::internalError(const char* reason, int line) const {
    std::string out;
    // The step is empty when the order did not arrive whole, because do_command clears it then.
    const std::string step = parms_.stepId().empty() ? "<unknown>" : parms_.stepId().str();
    dprintfToBuf(out, dbg::ALWAYS, 6, 30,
                 "%1$s: 7430-753 Checkpoint of job step %2$s failed due to an internal error "
                 "(\"%3$s\", File: %4$s, Line: %5$d).\n",
                 qw_program_name(), step.c_str(), reason, kSourceFile, line);
    return out;
}

// Needs requester_ to be set. errorText only selects the log line; the text the startd gets must
// already have been put in the update with appendErrorText.
void MasterCkptOrderInboundTransaction::queueUpdate(CkptUpdateData* update, int setting2,
                                                    const char* errorText) {
    auto* t = new CkptUpdateOutboundTransaction(update, 0, setting2, 0);
    if (errorText)
        dprintfx(dbg::ALWAYS,
                 "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Startd on %s. Error is:\n%s",
                 update->eventName(), requester_->name().c_str(), errorText);
    else
        dprintfx(kCkpt, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Startd on %s.\n",
                 update->eventName(), requester_->name().c_str());
    requester_->queueStartd(t);
}

void MasterCkptOrderInboundTransaction::do_command() {
    auto* update = new CkptUpdateData;
    // This reference keeps the update valid until do_command is through with it; each way out of
    // the method must release it.
    update->get_ref("MasterCkptOrderInboundTransaction::do_command()");
    update->setEvent(CkptUpdateData::CKPT_START);
    dprintfx(kCkpt, "CKPT: Received CkptOrder.\n");
    dprintfx(dbg::TIMER, "@@@ CkptOrder\n");

    const char* reason = nullptr;
    int line = 0;
    // Only this machine's startd orders checkpoints here, and only for the
    // machine it speaks for: updates never go to a machine that did not ask,
    // and no record is made for a name an order brought.
    Master* master = Master::theMaster;
    // Without a Master the name is empty, so an order that names any machine is refused below.
    const std::string own = master ? master->ownMachineName() : std::string();
    stream_->decode();
    if (!stream_->route(*static_cast<Element*>(&parms_)) || !stream_->skiprecord()) {
        reason = "Unable to receive CkptParms object.";
        line = __LINE__;
        // Nothing of a record that did not arrive whole is believed.
        parms_.setStepId("");
        parms_.setRequestingMachine("");
    } else if (parms_.stepId().empty()) {
        reason = "Unable to receive job step id.";
        line = __LINE__;
    } else if (!parms_.requestingMachine().empty() && parms_.requestingMachine().str() != own) {
        dprintfx(dbg::ALWAYS,
                 "CKPT: CkptOrder for step %s refused: it names the machine %s, not this one "
                 "(%s).\n",
                 parms_.stepId().c_str(), parms_.requestingMachine().c_str(), own.c_str());
        // This return bypasses the release at the end of the method. The refusal is only logged,
        // with no update queued.
        update->rel_ref("MasterCkptOrderInboundTransaction::do_command()");
        setStatus(0);
        return;
    } else if (parms_.requestingMachine().empty() ||
               (requester_ = Machine::get_machine(own.c_str())) == nullptr) {
        // An order naming no machine also ends here: get_machine is not called, requester_ stays
        // null, and the error can only be logged.
        reason = "Unable to receive requesting machine.";
        line = __LINE__;
    } else if (parms_.corvaneJobId().empty()) {
        // From this test on requester_ is set, so a failure can be answered with an update.
        reason = "Unable to receive Corvane jobid.";
        line = __LINE__;
    } else if (parms_.orderType() != CkptParms::ABORT) {
        // Only orders that start a helper need a user; an abort starts no process. An id of -1
        // counts as not received, and the casts match it to the id types.
        if (parms_.userId() == static_cast<uid_t>(-1) || parms_.groupId() == static_cast<gid_t>(-1)) {
            reason = "Unable to receive the credential of the job's user.";
            line = __LINE__;
        } else if (parms_.userId() == 0 || parms_.groupId() == 0) {
            // The helper never runs as root: an order for uid or gid 0 is
            // refused, whoever sent it.
            reason = "The checkpoint helper is not run with user or group id 0.";
            line = __LINE__;
        }
    }

    if (!reason) {
        dprintfx(kCkpt, "CKPT: CkptOrder: step=%s, startd=%s.\n", parms_.stepId().c_str(),
                 requester_->name().c_str());
        // An abort queues no update here; the thread that runs the helper reports its end.
        if (parms_.orderType() == CkptParms::ABORT) {
            if (master)
                master->userProcesses().abortCheckpoint(parms_.stepId().str(),
                                                        parms_.softLimitFlag());
        } else {
            // Kept in the order because the end update must carry the same start time as this one.
            acceptTime_ = Clock::now();
            update->setStepId(parms_.stepId());
            update->setStartTime(acceptTime_);
            queueUpdate(update, -1, nullptr);
            // Must come before Thread::start: the new thread may finish and release its reference
            // before start even returns.
            get_ref("MasterCkptOrderInboundTransaction::do_command()");
            dprintfx(dbg::REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n",
                     "MasterCkptOrderInboundTransaction::do_command()", static_cast<void*>(this),
                     display_ref());
            int rc = Thread::start(Thread::default_attrs,
                                   &MasterCkptOrderInboundTransaction::ckptProcessThread, this, 0,
                                   "MasterCkptOrderInboundTransaction::ckptProcessThread");
            // No thread runs that could release the reference, so it is given back here.
            if (rc < 0) rel_ref("MasterCkptOrderInboundTransaction::do_command()");
        }
    } else {
        std::string message = internalError(reason, line);
        dprintfx(dbg::ALWAYS, "%s", message.c_str());
        // A failed abort goes no further than the log line above.
        if (parms_.orderType() != CkptParms::ABORT) {
            if (parms_.stepId().empty() || !requester_) {
                dprintfx(dbg::ALWAYS, "CKPT: CkptOrder: Unable to send CkptUpdate to Startd.  "
                                      "Error is:\n%s",
                         message.c_str());
            } else {
                // The same update object is turned from a start into a failed start; on this path
                // it has not been queued yet.
                update->setEvent(CkptUpdateData::CKPT_START_FAIL);
                update->setStepId(parms_.stepId());
                update->appendErrorText(message);
                queueUpdate(update, -1, update->errorText().c_str());
            }
        }
    }
    update->rel_ref("MasterCkptOrderInboundTransaction::do_command()");
}

void MasterCkptOrderInboundTransaction::ckptProcessThread(void* arg) {
    auto* order = static_cast<MasterCkptOrderInboundTransaction*>(arg);
    order->runCkptProcess();
    // Logged ahead of the release, with the count it will leave, because rel_ref may delete the
    // order. Nothing may touch the order afterwards.
    dprintfx(dbg::REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n",
             "static void MasterCkptOrderInboundTransaction::ckptProcessThread(void*)", arg,
             order->display_ref() - 1);
    order->rel_ref("MasterCkptOrderInboundTransaction::ckptProcessThread");
}

void MasterCkptOrderInboundTransaction::runCkptProcess() {
    QwCluster* c = QwConfig::this_cluster;
    const std::string starter = c ? c->daemon_program("STARTER") : std::string();
    const std::string logDir = c ? c->log_dir() : std::string();
    // Settled once, before the helper starts, so that the file times still show the last
    // checkpoint taken.
    const std::string file = ckptFile(parms_.ckptDirectory().str());
    const std::string helper = helperPath(starter);
    std::vector<std::string> argv =
        helperArguments(helper, parms_.corvaneJobId().str(), file, parms_.orderType());
    // This joined form is for the log only; the helper gets argv itself.
    std::string shown;
    for (const std::string& a : argv) shown += (shown.empty() ? "" : " ") + a;
    dprintfx(kCkpt, "CKPT: Invoking \"%s\".\n", shown.c_str());

    auto* result = new CkptUpdateData;
    result->get_ref("MasterCkptOrderInboundTransaction::runCkptProcess()");
    // Every outcome below is sent as CKPT_END, even a helper that could not be started; the return
    // code and error text tell them apart.
    result->setEvent(CkptUpdateData::CKPT_END);
    result->setStepId(parms_.stepId());
    result->setStartTime(acceptTime_);

    UserCredential who;
    who.userName = parms_.userName().str();
    who.uid = parms_.userId();
    who.gid = parms_.groupId();
    std::string why;
    bool known = who.lookupGroups(&why);

    auto* helperProcess =
        new MasterUserCvrkCheckpointProcess(who, kHelperName, parms_.stepId().str());
    // Held past the helper's end, since its wait status is still read after it has been removed
    // from the master's list.
    helperProcess->get_ref("MasterCkptOrderInboundTransaction::runCkptProcess()");
    // The log setting is passed on only while the checkpoint category is switched on and the
    // master's own environment does not already define it.
    if (dprintf_flag_is_set(kCkpt) && getenv("QW_CVRK_LOG") == nullptr)
        helperProcess->prepareEnvironment("QW_CVRK_LOG", logDir + "/ckptlog.");
    else
        helperProcess->prepareEnvironment("", "");

    Master* master = Master::theMaster;
    int rc = -1;
    int pipes[3] = {-2, -2, -1};
    // open receives the address of this local, so once a helper has started the method must wait
    // for it before returning.
    Event ended;
    if (!known) {
        // The child could not have taken the user's groups: reported as the
        // failed identity switch would be.
        result->setEndTime(Clock::now());
        result->setReturnCode(1);
        result->appendErrorText(std::string(kHelperName) + ": " + why + ".\n");
    } else if ((rc = helperProcess->open(&ended, pipes, helper, argv)) < 0) {
        // Copied at once, because later calls may change errno.
        int e = errno;
        char text[128];
        // The returned pointer is what counts: this form of strerror_r may answer a fixed string
        // and leave text unused.
        const char* reasonText = strerror_r(e, text, sizeof text);
        std::string message;
        dprintfToBuf(message, dbg::ALWAYS, 19, 18,
                     "%1$s: 7430-905 Cannot fork process for %2$s. errno=%3$ld [%4$s]\n",
                     qw_program_name(), kHelperName, static_cast<long>(e), reasonText);
        result->setEndTime(Clock::now());
        result->setReturnCode(rc);
        result->appendErrorText(message);
    } else {
        // Listed from here until remove below, which is the time in which an abort order can find
        // the helper.
        if (master) master->userProcesses().add(helperProcess);
        std::string errText;
        {
            // The helper may run for long: neither control nor the
            // Configuration lock is held meanwhile.
            BlockingSection blocked("void MasterCkptOrderInboundTransaction::runCkptProcess()");
            // Read first, wait second: a helper with much to say would block on the full pipe and
            // never end if the order were reversed.
            errText = readStdErr(pipes[2], *helperProcess);
            ::close(pipes[2]);
            ended.wait();
        }
        int soft = master ? master->userProcesses().remove(helperProcess) : 0;
        result->setEndTime(Clock::now());
        int status = helperProcess->wait_status();
        // A wait status holds either an exit code or a signal, so the one that does not apply is
        // 0: exit(1) gives code 1 and sig 0, a death by SIGINT gives code 0 and sig 2.
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
        int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        int core = WIFSIGNALED(status) && WCOREDUMP(status) ? 1 : 0;
        dprintfx(kCkpt, "CKPT: %s exits with rc=%d, termsig=%d, coredump=%d.\n", kHelperName,
                 code, sig, core);
        if (!WIFSIGNALED(status)) {
            // Exit code 1 together with soft, the answer of remove, is reported as an exceeded
            // soft limit, and that message replaces what the helper wrote.
            if (code == 1 && soft) {
                std::string message;
                dprintfToBuf(message, dbg::ALWAYS, 19, 50,
                             "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                             qw_program_name(), parms_.limitName().c_str(),
                             static_cast<long long>(parms_.limitSoft()),
                             static_cast<long long>(parms_.limitHard()));
                errText = message;
            }
            result->setReturnCode(code);
            result->appendErrorText(errText);
        } else {
            // A helper killed by a signal has no exit code, so -1 is reported and the text it
            // wrote is not sent.
            std::string message;
            dprintfToBuf(message, dbg::ALWAYS, 6, 16,
                         "%1$s: 7430-841 Checkpoint operation failed because the process "
                         "initiating the checkpoint terminated abnormally (exit code = %2$d "
                         "signal = %3$d).\n",
                         qw_program_name(), code, sig);
            result->appendErrorText(message);
            result->setReturnCode(-1);
        }
    }
    helperProcess->rel_ref("MasterCkptOrderInboundTransaction::runCkptProcess()");
    // All branches meet here, so a thread that ran queues one end update. The release follows
    // because queueUpdate still reads the update.
    queueUpdate(result, 3, nullptr);
    result->rel_ref("MasterCkptOrderInboundTransaction::runCkptProcess()");
}
