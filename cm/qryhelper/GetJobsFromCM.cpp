/*
 * Sends the query parameters to the central manager and reads its answer, object after object,
 * into the caller's list until an integer ends it. do_command leaves the conversation to exchange,
 * whose result is 0 for a whole answer and otherwise the number of the stage that failed. The
 * waiting caller is woken by the destructor and not by the end of the answer, so it has to look at
 * the complete flag to tell a full list from a partial one.
 */
#include "cm/qryhelper/GetJobsFromCM.h"

#include "api/CmdParms.h"
#include "log/Log.h"
#include "model/Job.h"
#include "model/ModelSpecs.h"
#include "stream/QwStream.h"
#include "thread/Semaphore.h"
#include "util/Element.h"

namespace {
constexpr uint64_t kTimer = 0x20000000000ull;
}

GetJobsFromCM::GetJobsFromCM(QueryParms* parms, UiList<Job>* received, Semaphore* done,
                             std::atomic<bool>* complete)
    : OutboundTransAction(AllCommands::QueryJobs, SOCKET_STREAM),
      parms_(parms),
      received_(received),
      done_(done),
      complete_(complete) {}

GetJobsFromCM::~GetJobsFromCM() {
    dprintfx(dbg::LOCKING, "LOCK: (%s) Releasing lock on %s.\n", "GetJobsFromCM::~GetJobsFromCM",
             "GetJobsFromCM lock");
    if (done_) done_->v();
}

void GetJobsFromCM::fillParms(QueryParms& parms) {
    parms.setFlags(QueryParms::ALL);
    parms.setCommandType(static_cast<int>(AllCommands::QueryJobs));
    parms.users().clear();
    parms.users().insert(string("qryhelper"));
}

int GetJobsFromCM::reInit(int) {
    return 0;
}

void GetJobsFromCM::do_command() {
    dprintfx(kTimer, "GetJobsFromCM::do_command: Enter.\n");
    int exit = exchange();
    if (exit != 0) setStatus(0);
    dprintfx(kTimer, "GetJobsFromCM::do_command: Exiting(%d)\n", exit);
}

int GetJobsFromCM::exchange() {
    if (!stream_) return 1;
    QwStream& s = *stream_;
    s.encode();
    Element* e = parms_;
    if (!s.route(e)) {
        dprintfx(dbg::ALWAYS, "GetJobsFromCM cannot route QueryParms.\n");
        return 2;
    }
    if (!s.endofrecord(TRUE)) {
        dprintfx(dbg::ALWAYS, "GetJobsFromCM cannot route endofrecord.\n");
        return 3;
    }
    s.decode();
    for (;;) {
        // Starts null for each object, so that route_decode creates what the stream announces
        // instead of filling an existing one.
        Element* got = nullptr;
        if (!Element::route_decode(s, got) || !got) {
            dprintfx(dbg::ALWAYS, "GetJobsFromCM error receiving data from CM.\n");
            return 4;
        }
        if (got->type() == QW_INTEGER) {
            got->deallocate();
            s.skiprecord();
            // Set only here, after the ending integer. Every failure leaves it untouched, while
            // the jobs read up to then stay in the list.
            complete_->store(true);
            return 0;
        }
        auto* job = got->type() == QW_CONTEXT ? dynamic_cast<Job*>(got) : nullptr;
        if (!job) {
            // Only jobs and the ending integer make an answer.
            dprintfx(dbg::ALWAYS, "GetJobsFromCM error receiving data from CM.\n");
            Element::discard(got);
            return 5;
        }
        // This reference belongs to the list; whoever empties the list gives it back.
        job->get_ref("GetJobsFromCM::do_command");
        received_->insert_last(job);
    }
}
