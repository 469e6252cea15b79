/*
 * Answers job queries, either by passing the client to the query helper or from the daemon's own
 * records. do_command decodes the request and tries the hand-off; answerLocally then takes the
 * shared whole-queue answer when ALL is set, or selects steps, marks them and routes their jobs
 * one by one. Steps travel between the methods with a reference each, which is released after the
 * encoding. Step, job and collection locks are held only for short stretches, since dispatching
 * goes on meanwhile. A locally given answer closes with sendEnding.
 */
#include "cm/commands/QueryJobs.h"

#include <cstdlib>
#include <vector>

#include "api/CmdParms.h"
#include "api/ListingFields.h"
#include "cm/commands/CommandServices.h"
#include "cm/commands/QueryAnswerShare.h"
#include "cm/commands/QueryHandOff.h"
#include "cm/records/ClassRec.h"
#include "cm/records/RecordState.h"
#include "cm/records/StepNeighbours.h"
#include "cm/records/cmStep.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "cm/timeline/TimelineState.h"
#include "log/Log.h"
#include "model/Job.h"
#include "model/MachineStatusList.h"
#include "model/QwMachine.h"
#include "model/ModelSpecs.h"
#include "stream/QwStream.h"
#include "thread/Thread.h"
#include "trans/Machine.h"

namespace {
constexpr uint64_t kQueryTrace = 0x20000;
constexpr uint64_t kTimer = 0x20000000000ull;

bool listed(const Vector<string>& list, const string& name) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == name) return true;
    return false;
}

// Whether the step was submitted from a listed host or is placed on one: a
// listing by host shows what runs there as well as what was sent from it.
// The daemon knows the machines of the step's nodes; the query helper's copy
// the machines it was told of.
bool onListedHost(const Vector<string>& hosts, cmStep* step, Job* job) {
    // The submitting host needs no step lock, so it is tried before the lock is taken.
    if (listed(hosts, job->submitHost())) return true;
    const char* const fn = "bool onListedHost(const Vector<string>&, cmStep*, Job*)";
    // The dispatch thread places steps meanwhile: the nodes' machines are
    // read under the step's lock.
    cmStep::readLock(step, fn, __LINE__);
    bool found = false;
    for (Machine* m : step->machineList())
        if (listed(hosts, m->name())) found = true;
    if (!found && step->hasMachineStatus())
        for (auto& a : step->machineStatus().entries())
            if (a.object && listed(hosts, a.object->name())) found = true;
    cmStep::unlock(step, fn, __LINE__);
    return found;
}
}  // namespace

// Thread control is given up here, so the query relies on the records' own locks and references.
void QueryJobs::set_thread_control() {
    Thread::loseControl();
}

Vector<int>* QueryJobs::specificationVector() {
    return &specifications_;
}

// The ending goes out before the base class deals with the failure, so the client still sees a
// finished answer.
int QueryJobs::validateFailure() {
    dprintfx(dbg::ALWAYS, "Validation check failed for Query, returning null step\n");
    sendEnding();
    return UserCommand::validateFailure();
}

// The route filter's test. Anything that is not a step passes, so a job's own data always goes; of
// a job with steps 0, 1 and 2 where only 1 was selected, the client gets the job with step 1. With
// ALL nothing is held back.
int QueryJobs::enableRoute(Element* e) {
    if (flags_ & QueryParms::ALL) return 1;
    if (!e || e->sub_type() != model_type::STEP) return 1;
    return selected_.count(e) ? 1 : 0;
}

// Marks the step as well as judging it, so it must run before the step is encoded. The wait list
// is refreshed for selected steps only, the class-limit mark for rejected ones too if the client
// asked for it.
int QueryJobs::check_step(cmStep* step) {
    const bool selected = !hostFilter || passes_host_filter(step);
    if (selected) {
        stepFound = 1;
        refreshPreemptWaitList(step);
    }
    if (options_ & CLASS_LIMIT_MARK) markClassLimit(step);
    return selected ? 1 : 0;
}

void QueryJobs::refreshPreemptWaitList(cmStep* step) {
    const char* const fn = "void QueryJobs::refreshPreemptWaitList(cmStep*)";
    // The cycle clears and sets the mark under the collection's write lock,
    // another query under the step's: look at it only under both.
    JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
    // The collection's lock is taken before the step's, here as in markAll; keep that order in
    // both.
    ReadGuard g(collection->lock(), fn);
    cmStep::writeLock(step, fn, __LINE__);
    // A step that waits only for its victims to go is not held back by the
    // reasons its last attempt gave.
    if (!step->preemptWaitListDone.load() && collection->buildPreemptWaitList(step) > 0)
        step->clearMessages();
    cmStep::unlock(step, fn, __LINE__);
}

void QueryJobs::markClassLimit(cmStep* step) {
    const char* const fn = "void QueryJobs::markClassLimit(cmStep*)";
    cmStep::writeLock(step, fn, __LINE__);
    ClassRec* c = step->classRec;
    // A negative maxjobs means no limit. With maxjobs 4, the flag is set at 4 running steps and
    // cleared at 3; with maxjobs 0 it is set even when nothing runs.
    if (c && c->maxjobs >= 0 && c->steps_running.getReal() >= c->maxjobs)
        step->setFlag(CLASS_AT_RUNNING_LIMIT);
    else
        step->clearFlag(CLASS_AT_RUNNING_LIMIT);
    cmStep::unlock(step, fn, __LINE__);
}

// Works in two passes: candidates are gathered with a reference each under the index's read lock,
// then judged by check_step after it is released. The caller owns one reference to each step
// returned. Without an installed timeline the result is empty.
std::vector<cmStep*> QueryJobs::topDogSteps(const char* label) {
    std::vector<cmStep*> candidates;
    TimelineState* timeline = TimelineState::installed();
    if (!timeline) return candidates;
    std::unordered_set<cmStep*> taken;
    auto take = [&](cmStep* s) {
        // Two top dogs of one coscheduled set would each bring in the whole set; the first
        // insertion wins, so a step is listed once and referenced once.
        if (!s || !taken.insert(s).second) return;
        s->get_ref(label);
        candidates.push_back(s);
    };
    {
        // The cycle changes its top dogs under the index's write lock: read
        // them under its read lock, and take nothing else under it (the
        // selection's marks take the job-start collection's lock, which the
        // cycle holds when it asks for the index).
        ReadGuard g(RecordState::the().global_steppath.lock(), label);
        for (int i = 0; i < timeline->top_dogs.size(); ++i) {
            cmStep* dog = timeline->top_dogs[i] ? timeline->top_dogs[i]->step : nullptr;
            if (!dog) continue;
            Job* job = dog->JobStep::job();
            // A step that is not coscheduled, or has no job to find its set through, stands for
            // itself.
            if (!dog->stepVars().flag(StepVars::COSCHEDULED) || !job) {
                take(dog);
                continue;
            }
            // A coscheduled step starts with its set: the set is the top dog.
            job->stepListReadLock(label);
            UiLink<Step>* cursor = nullptr;
            for (Step* s = job->steps().next(cursor); s; s = job->steps().next(cursor)) {
                auto* member = dynamic_cast<cmStep*>(s);
                if (member && member->stepVars().flag(StepVars::COSCHEDULED)) take(member);
            }
            job->stepListUnlock(label);
        }
    }
    std::vector<cmStep*> steps;
    for (cmStep* s : candidates) {
        // A rejected step leaves the result, so its reference is given back here.
        if (!check_step(s)) {
            s->rel_ref(label);
            continue;
        }
        steps.push_back(s);
        dprintfx(kQueryTrace,
                 "TD: QUERY_TOP_DOG: step %s: start time = %d, considered at %d, is_top_dog = %d\n",
                 s->id().c_str(), static_cast<int>(s->estimatedStartTime()),
                 static_cast<int>(s->consideredAt()), s->topDogFlag());
    }
    dprintfx(kQueryTrace, "TD: QUERY_TOP_DOG: %d top dogs were found.\n",
             static_cast<int>(steps.size()));
    return steps;
}

// Tells whether the queue positions must be brought up to date before encoding. An empty field
// list asks for every field and so includes them; otherwise one position field among those named
// is enough.
bool QueryJobs::wantsQueuePositions(bool fromSchedd) const {
    if (fromSchedd) return false;
    if (specifications_.size() == 0) return true;
    for (int i = 0; i < specifications_.size(); ++i)
        for (int field : QUEUE_POSITION_FIELDS)
            if (specifications_[i] == field) return true;
    return false;
}

// True when every step passes check_step, and also for a job without steps. The walk stops at the
// first that fails, so later steps are not marked. The step-list lock is held throughout, which
// puts it before the collection's and the step's locks.
bool QueryJobs::check_job(Job* job) {
    const char* const label = "bool QueryJobs::check_job(Job*)";
    bool all = true;
    job->stepListReadLock(label);
    UiLink<Step>* cursor = nullptr;
    for (Step* s = job->steps().next(cursor); s && all; s = job->steps().next(cursor)) {
        auto* step = dynamic_cast<cmStep*>(s);
        all = step && check_step(step);
    }
    job->stepListUnlock(label);
    return all;
}

// Recognises the helper's own request for the queue. The flags must equal ALL exactly, and the
// user list must hold the one agreed name.
bool QueryJobs::isHelperRefresh(QueryParms& parms) const {
    if (parms.flags() != QueryParms::ALL || parms.users().size() != 1 ||
        parms.users()[0] != "qryhelper")
        return false;
    // Anyone can write the name; only a daemon of this machine on the
    // Unix-domain socket is the helper.
    const ConnectionIdentity& id = stream_->identity();
    return id.source == ConnectionIdentity::Source::LocalPeer && id.daemon;
}

// False means the client is still ours to answer: no socket is configured, there is no stream, or
// the exchange failed. The version and the verified identity go along because the helper did not
// receive the client's request itself.
bool QueryJobs::handOff(QueryParms& parms) {
    CommandServices* services = CommandServices::installed();
    const std::string path = services ? services->queryHelperSocket() : std::string();
    if (path.empty() || !stream_) return false;
    QueryHandOff::Client who;
    who.machine = machine_ ? machine_->name().str() : std::string();
    who.version = stream_->peerVersion();
    who.identity = stream_->identity();
    return QueryHandOff::pass(path, *stream_, stream_->routeFlag(), parms, who);
}

void QueryJobs::do_command() {
    dprintfx(kTimer, "@@@ QueryJobs\n");
    dprintfx(dbg::ALWAYS, "Enter QueryJobs::do_command for CM.\n");
    Parms<QueryParms> parms = decodeParms<QueryParms>();
    if (!parms) {
        // An unreadable request gets no answer: the client sees the end of the conversation.
        dprintfx(dbg::ALWAYS, "QueryJobs::do_command error receiving QueryParms.\n");
        return;
    }
    // The refresh test comes first, or the helper's request would be handed back to the helper.
    // After a successful hand-off the helper answers on the client's connection, so nothing more
    // is written here.
    if (!isHelperRefresh(*parms) && handOff(*parms)) return;
    answerLocally(*parms);
}

// The filters narrow each other, while the names within one list are alternatives: with two users
// and one class, a step passes if it belongs to either user and is in that class. A list counts
// only when its flag is set; a set flag with an empty list lets nothing through. A step without a
// job fails.
bool QueryJobs::passesFilters(cmStep* step) const {
    Job* job = step->JobStep::job();
    if (!job) return false;
    if ((flags_ & QueryParms::BY_HOSTS) && !onListedHost(hostList, step, job)) return false;
    if ((flags_ & QueryParms::BY_USERS) && !listed(userList, job->owner())) return false;
    if ((flags_ & QueryParms::BY_CLASSES) && !listed(classList_, step->stepVars().className()))
        return false;
    if ((flags_ & QueryParms::BY_GROUPS) && !listed(groupList_, step->stepVars().groupName()))
        return false;
    if ((flags_ & QueryParms::BY_RESERVATIONS) && !listed(reservationList_, step->reservationId()))
        return false;
    if ((flags_ & QueryParms::KESTRANE_ONLY) && step->jobType() != Step::JOB_KESTRANE) return false;
    return true;
}

void QueryJobs::answerLocally(QueryParms& parms) {
    const char* const label = "void QueryJobs::answerLocally(QueryParms&)";
    const bool fromSchedd = number() == AllCommands::QueryJobSchedd;
    dprintfx(kQueryTrace, fromSchedd ? "Got QueryJobScheddCmd\n" : "Got Query jobs command\n");
    // A refused request is answered with the ending integer alone.
    if (!accept(&parms, "Error found processing Query command\n")) {
        sendEnding();
        return;
    }
    userList = parms.users();
    hostList = parms.hosts();
    stepList = parms.steps();
    jobList = parms.jobs();
    classList_ = parms.classes();
    groupList_ = parms.groups();
    reservationList_ = parms.reservations();
    specifications_ = parms.specifications();
    flags_ = parms.flags();
    options_ = parms.options();
    hostFilter = 0;
    const char* from = machine_ ? machine_->name().c_str() : "";
    dprintfx(dbg::ALWAYS, "qwq: by %s from %s: start\n", requesterName.c_str(), from);
    const uint32_t routeFlag =
        fromSchedd ? cmStep::ROUTE_SCHEDD_JOB_QUERY : cmStep::ROUTE_JOB_QUERY;
    // When this gives false nothing has been written to the client yet, so the step-by-step path
    // below can still give the whole answer.
    if ((flags_ & QueryParms::ALL) && answerWholeQueue(fromSchedd, routeFlag)) {
        dprintfx(dbg::ALWAYS, "qwq: by %s from %s: end\n", requesterName.c_str(), from);
        return;
    }
    // Positions are renewed before the steps are gathered, so that the encoding carries the new
    // ones.
    if (wantsQueuePositions(fromSchedd)) {
        if (CommandServices* services = CommandServices::installed()) services->update_queue_info();
    }
    std::vector<cmStep*> steps;
    // The first kind that applies decides: the whole queue, the top dogs, named jobs and steps,
    // and last the filters. Whichever it is, each entry of steps holds a reference that is
    // released at the end.
    if (flags_ & QueryParms::ALL) {
        steps = allSteps(label);
    } else if (flags_ & QueryParms::TOP_DOGS) {
        steps = topDogSteps(label);
    } else if (jobList.size() > 0 || stepList.size() > 0) {
        Vector<cmStep*> found(0, 5);
        if (jobList.size() > 0) scan_cmdjoblist(&found);
        if (stepList.size() > 0) scan_cmdsteplist(&found);
        // A step named both through its job and by its own id is found twice.
        drop_duplicates(&found);
        for (int i = 0; i < found.size(); ++i) steps.push_back(found[i]);
    } else {
        for (cmStep* s : allSteps(label)) {
            if (passesFilters(s) && check_step(s)) {
                steps.push_back(s);
            } else {
                s->rel_ref(nullptr);
            }
        }
    }
    // Filled before route_joblist, whose route filter looks the steps up here.
    for (cmStep* s : steps) selected_.insert(s);
    stream_->setRouteFlag(routeFlag);
    stream_->encode();
    // Only the fields the client's listing reads, when it names them.
    stream_->setFields(listing_fields::modelFields(specifications_));
    int ok = route_joblist(steps);
    stream_->setFields(nullptr);
    if (ok) dprintfx(dbg::ALWAYS, "qwq: All steps sent\n");
    // The ending is sent first and ok tested after it, so it goes out even when a job failed; the
    // status still becomes 0.
    ok = sendEnding() && ok;
    setStatus(ok);
    // Only now, since routing reads the steps; selected_ holds bare pointers and is emptied along
    // with the references.
    for (cmStep* s : steps) s->rel_ref(nullptr);
    selected_.clear();
    stream_->setRouteFlag(0);
    dprintfx(dbg::ALWAYS, "qwq: by %s from %s: end\n", requesterName.c_str(), from);
}

// Does for the whole queue what check_step does for one step, but takes the collection's lock once
// instead of once per step.
void QueryJobs::markAll(const std::vector<cmStep*>& steps) {
    const char* const fn = "void QueryJobs::markAll(const std::vector<cmStep*>&)";
    {
        // The cycle clears the mark under the collection's write lock: under
        // its read lock a step whose list is current needs no lock of its own.
        JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
        ReadGuard g(collection->lock(), fn);
        for (cmStep* step : steps) {
            if (step->preemptWaitListDone.load()) continue;
            cmStep::writeLock(step, fn, __LINE__);
            // The mark is looked at again because another query may have built the list between
            // the first look and this lock.
            if (!step->preemptWaitListDone.load() && collection->buildPreemptWaitList(step) > 0)
                step->clearMessages();
            cmStep::unlock(step, fn, __LINE__);
        }
    }
    // The collection's lock is already released; the class marks need only each step's own.
    if (options_ & CLASS_LIMIT_MARK)
        for (cmStep* step : steps) markClassLimit(step);
}

// Gives this client the shared bytes, or returns false before touching its stream when no usable
// answer was built.
bool QueryJobs::answerWholeQueue(bool fromSchedd, uint32_t routeFlag) {
    const char* const label = "bool QueryJobs::answerWholeQueue(bool, uint32_t)";
    const bool positions = wantsQueuePositions(fromSchedd);
    const int version = stream_->peerVersion();
    // Only this option goes into the key, so clients that differ in other options still share an
    // answer.
    const int options = options_ & CLASS_LIMIT_MARK;
    // Clients whose answers are the same bytes.
    std::string key = std::to_string(routeFlag) + " " + std::to_string(version) + " " +
                      std::to_string(options) + (positions ? " p" : " -") + ":";
    // The comma keeps fields 3 and 7 (3,7,) apart from field 37 (37,). The order counts too: 7 and
    // 3 make another key and another build.
    for (int i = 0; i < specifications_.size(); ++i) key += std::to_string(specifications_[i]) + ",";
    // get runs the function on this thread before it returns, if at all, so capturing locals by
    // reference holds. Clients that only wait never run theirs.
    std::shared_ptr<const QueryAnswerShare::Answer> answer =
        QueryAnswerShare::process().get(key, [&] {
            QueryAnswerShare::Answer a;
            if (positions) {
                if (CommandServices* services = CommandServices::installed())
                    services->update_queue_info();
            }
            std::vector<cmStep*> steps = allSteps(label);
            markAll(steps);
            datum image{};
            int ok = 1;
            {
                // Encodes into memory instead of a connection, with the settings a client's own
                // stream would have. The block ends the stream's life before image is read.
                QwStream s(&image, XDR_ENCODE);
                s.setPeerVersion(version);
                s.setRouteFlag(routeFlag);
                s.setFields(listing_fields::modelFields(specifications_));
                std::unordered_set<const Job*> sent;
                for (cmStep* st : steps) {
                    Job* job = st->JobStep::job();
                    // Several steps lead to the same job: with two steps of one job and one of
                    // another, two jobs are encoded.
                    if (!job || !sent.insert(job).second) continue;
                    job->stepListReadLock(label);
                    ok = job->route(s);
                    job->stepListUnlock(label);
                    if (!ok) {
                        dprintfx(dbg::ALWAYS, "Cannot encode job %s\n", job->name().c_str());
                        break;
                    }
                    dprintfx(kQueryTrace, "qwq: send job %s\n", job->name().c_str());
                }
                ok = ok && s.endofrecord(1);
            }
            a.steps = static_cast<int>(steps.size());
            for (cmStep* st : steps) st->rel_ref(nullptr);
            // The body is taken out of the record so that each client's stream can put it into a
            // record of its own, followed by its own ending. The bytes are in a string by then, so
            // the image can be freed whether or not this worked.
            a.ok = ok && NetStream::recordBody(image.data, static_cast<size_t>(image.size), a.bytes);
            std::free(image.data);
            return a;
        });
    if (!answer || !answer->ok) return false;
    // check_step does not run on this path, so the finding is noted here from the answer's count.
    if (answer->steps > 0) stepFound = 1;
    stream_->setRouteFlag(routeFlag);
    stream_->encode();
    int ok = stream_->putEncoded(answer->bytes);
    if (ok) dprintfx(dbg::ALWAYS, "qwq: All steps sent\n");
    // The ending depends on who asks, so it is encoded for each client and is not part of the
    // shared bytes.
    ok = sendEnding() && ok;
    setStatus(ok);
    stream_->setRouteFlag(0);
    return true;
}

// Sends each job once, however many of its steps were selected. With ALL, check_job accepts or
// drops a job as a whole; otherwise the route filter leaves out the steps not selected. Answers 0
// as soon as a job fails to go out, and 1 when there was nothing to send.
int QueryJobs::route_joblist(const std::vector<cmStep*>& steps) {
    const char* const label = "int QueryJobs::route_joblist()";
    // Only the steps selected go with their job.
    stream_->setRouteFilter([this](Element& e) { return enableRoute(&e) != 0; });
    std::unordered_set<const Job*> sent;
    int ok = 1;
    for (cmStep* s : steps) {
        Job* job = s->JobStep::job();
        if (!job || !sent.insert(job).second) continue;
        if ((flags_ & QueryParms::ALL) && !check_job(job)) continue;
        dprintfx(kQueryTrace, "qwq: send job %s\n", job->name().c_str());
        job->stepListReadLock(label);
        ok = job->route(*stream_);
        job->stepListUnlock(label);
        if (!ok) {
            dprintfx(dbg::ALWAYS, "Cannot send job %s\n", job->name().c_str());
            break;
        }
    }
    // Reached after a failure as well; the filter refers to this object and must not stay on the
    // stream.
    stream_->setRouteFilter(nullptr);
    return ok;
}

int QueryJobs::sendEnding() {
    if (!stream_) return 0;
    stream_->encode();
    // A requester without a name gets 0 and is not tested for being an administrator.
    IntElement ending(requesterName.empty() ? 0 : requesterIsAdministrator() ? 1 : 0);
    int ok = ending.route(*stream_);
    // The record is ended before ok is looked at, so the client gets its end even if the integer
    // failed.
    return stream_->endofrecord(TRUE) && ok;
}
