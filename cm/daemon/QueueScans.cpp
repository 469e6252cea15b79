// The daemon's scans over its steps, the waiting positions that job queries
// show, the queue dumps and the step file.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/RejectedStepMach.h"
#include "cm/records/ScanSteps.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "log/Fatal.h"
#include "log/Log.h"
#include "thread/NamedLock.h"

namespace {

// Debug flag bits: the first gates the queue dumps, the second the step file. Both are tested up
// front, so a dump that is switched off costs no walk.
constexpr uint64_t kQueueDump = 0x4000000;
constexpr uint64_t kStepFile = 0x400000;

}  // namespace

// Callback for the scans in update_queue_info. Both untyped pointers must point to int: kind is
// only read, while position is advanced after each step, so that successive steps of one scan get
// 1, 2, 3 and so on.
void cm::set_queue_info(cmStep* step, void* kind, void* position) {
    if (!step || !kind || !position) {
        qwexcept(qw_format("Invalid entry to set_queue_info(%p %p %p).", static_cast<void*>(step),
                           kind, position)
                     .c_str(),
                 "cm/Queues", __LINE__, 1);
        return;
    }
    int* pos = static_cast<int*>(position);
    // Each step has its own lock for its position, taken here inside the caller's write hold on
    // queue_dirty_lock.
    lock_write(step->waitingQueueLock(), "waitingqueue", __PRETTY_FUNCTION__);
    step->setWaitingQueue(*static_cast<int*>(kind), *pos);
    lock_release(step->waitingQueueLock(), "waitingqueue", __PRETTY_FUNCTION__);
    ++*pos;
}

void cm::update_queue_info() {
    const char* const fn = "void cm::update_queue_info()";
    queue_dirty_lock.read(fn);
    bool dirty = queue_dirty_flags != 0;
    // The shared hold is given up before the exclusive one is requested below; asking for the
    // write lock while still holding the read lock could block on itself.
    queue_dirty_lock.release(fn);
    if (!dirty) return;
    // Another caller may renumber between the two holds; numbering twice
    // gives the same positions.
    WriteGuard g(queue_dirty_lock, fn);
    struct Entry {
        int bit;
        BTreeManager<cmStep, cmStep>* queue;
    } const queues[] = {{1, &systempreemptedpath}, {2, &globalwaitpath}, {4, &fastpath}};
    for (const Entry& e : queues) {
        // With flags of 5 the first and third queues are numbered again and the second is skipped.
        if (!(queue_dirty_flags & e.bit)) continue;
        int kind = e.bit;
        // Numbering restarts at 1 for each queue, so a position means something only together with
        // its kind.
        int position = 1;
        BT_Path::NodePath p(0, 5);
        e.queue->scan(p, &cm::set_queue_info, &kind, &position);
        // Drops this queue's bit alone, after its scan: 5 becomes 4 after the first queue and 0
        // after the third.
        queue_dirty_flags &= ~e.bit;
    }
}

// ---------------------------------------------------------------- scans

namespace {

// Every step, for a scan without a command.
ScanSteps& everyStep() {
    // Built on first use and then shared by all scans that come without a command.
    static ScanSteps all;
    return all;
}

// Takes no lock of its own; whatever guards the list is the caller's to hold. Whether a step
// enters the result is left to update_step_list with the given check.
void collect(BTreePath<cmStep, cmStep>& list, Vector<cmStep*>* steps, ScanSteps* check) {
    BT_Path::NodePath p(0, 5);
    for (cmStep* s = list.locate_first(p); s; s = list.locate_next(p))
        ScanSteps::update_step_list(s, steps, check);
}

}  // namespace

void cm::scan_steps(Vector<cmStep*>* steps, ScanSteps* check) {
    const char* const label = "scan_steps - all";
    // One hold spans all four parts, and the machine locks are taken inside it. The order of the
    // parts is also the order of the steps in the result.
    lockQueues(label);
    // 1. Running, then pending steps of every machine still in the
    // configuration, one machine lock at a time.
    Machine::forEach([&](Machine& m) {
        auto* cmm = dynamic_cast<cmMachine*>(&m);
        if (!cmm || !cmm->isCurrent()) return;
        cmm->lockMachineRead(label);
        collect(cmm->running_steps, steps, check);
        collect(cmm->pending_steps, steps, check);
        cmm->unlockMachine(label);
    });
    // 2. The waiting and not-queued steps of every class.
    classpath.scan(&ClassRec::scan, steps, check);
    dprintfx(dbg::LOCKING, " LOCK: classpath released for scan_steps - all\n");
    // 3. The deferred steps.
    deferred_queue.scan([&](Context* c) {
        // The deferred queue hands out Context pointers, so anything in it that is not a cmStep is
        // passed over.
        if (auto* s = dynamic_cast<cmStep*>(c)) ScanSteps::update_step_list(s, steps, check);
    });
    dprintfx(dbg::LOCKING, " LOCK: deferred released for scan_steps - all\n");
    // 4. Held, then finished steps.
    collect(holdpath, steps, check);
    collect(completedpath, steps, check);
    unlockQueues(label);
}

void cm::scan_steps(Vector<cmStep*>* steps, cmMachine* schedd, ScanSteps* check) {
    if (!schedd) return;
    BT_Path::NodePath p(0, 5);
    schedd->schedd_steppath.scan(
        p, [&](cmStep* s, void*, void*) { ScanSteps::update_step_list(s, steps, check); });
}

// The result is grouped by the user's classes, with queued steps before not queued ones in each. A
// null command selects through everyStep(), while a null user leaves the vector as it was.
void cm::scan_steps(Vector<cmStep*>* steps, UserRec* user, ScanSteps* command) {
    if (!user) return;
    ScanSteps* check = command ? command : &everyStep();
    BT_Path::NodePath rp(0, 5);
    for (AuxClassRec* rec = user->uclasses.locate_first(rp); rec;
         rec = user->uclasses.locate_next(rp)) {
        collect(rec->queued_queue, steps, check);
        collect(rec->not_queued_queue, steps, check);
    }
}

void cm::scan_steps(Vector<cmStep*>* steps, string* job_id, ScanSteps* command) {
    const char* const fn = "void cm::scan_steps(Vector<cmStep*>*, string*, UserCommand*)";
    if (!steps || !job_id) return;
    ScanSteps* check = command ? command : &everyStep();
    cmJob* job = jobpath.find_r(job_id);
    if (!job) return;
    // The ids first: the step index is not searched while the job's step
    // list is held (a step that goes takes that list's lock inside the
    // index's).
    std::vector<string> ids = job->stepIds(fn);
    for (string& id : ids) {
        // The step may have gone since its id was copied; a failed lookup is therefore normal and
        // is skipped.
        cmStep* s = findStep(id, fn);
        if (!s) continue;
        if (check->check_step(s)) {
            // The reference stays with the entry, so whoever receives the vector has to release
            // it.
            steps->insert(s);  // with the reference of the lookup
        } else {
            s->rel_ref(nullptr);
        }
    }
    // Gives back the job reference that came with find_r; the early returns above come before
    // there is one to release.
    job->rel_ref(fn);
}

// ---------------------------------------------------------------- reports

namespace {

void dumpQueue(const char* heading, ClassStepQueue& q) {
    dprintfx(kQueueDump, "%s", heading);
    BT_Path::NodePath p(0, 5);
    for (cmStep* s = q.locate_first(p); s; s = q.locate_next(p))
        dprintfx(kQueueDump, "\t\t\tFound step %s\n", s->id().c_str());
}

void dumpUser(AuxClassRec* rec, const char* user) {
    // The formatted heading is a temporary that lives until the end of the full call, which is
    // what keeps its c_str() valid inside dumpQueue.
    dumpQueue(qw_format("\t\tUser %s class %s queued queue\n", user, rec->className()).c_str(),
              rec->queued_queue);
    dumpQueue(qw_format("\t\tUser %s class %s not queued queue\n", user, rec->className()).c_str(),
              rec->not_queued_queue);
}

void dumpGroup(AuxClassRec* rec, const char* group) {
    dumpQueue(qw_format("\t\tGroup %s class %s queued queue\n", group, rec->className()).c_str(),
              rec->queued_queue);
    dumpQueue(
        qw_format("\t\tGroup %s class %s not queued queue\n", group, rec->className()).c_str(),
        rec->not_queued_queue);
}

}  // namespace

// Shows just the queues this step's records lead to. Each record pointer may be null: its section
// is then left out.
void cm::show_queues(cmStep* step) {
    if (!step || !dprintf_flag_is_set(kQueueDump)) return;
    const char* user = step->userRec ? step->userRec->name : "";
    const char* group = step->groupRec ? step->groupRec->name : "";
    if (step->classUserRec) dumpUser(step->classUserRec, user);
    if (step->classGroupRec) dumpGroup(step->classGroupRec, group);
    if (ClassRec* c = step->classRec) {
        dumpQueue(qw_format("\t\tClass %s waiting queue\n", c->name).c_str(), c->waiting_queue);
        dumpQueue(qw_format("\t\tClass %s not queued queue\n", c->name).c_str(),
                  c->not_queued_queue);
    }
}

void cm::show_queues_usergroup() {
    if (!dprintf_flag_is_set(kQueueDump)) return;
    BT_Path::NodePath up(0, 5);
    for (UserRec* u = userpath.locate_first(up); u; u = userpath.locate_next(up)) {
        // The inner walk needs a path of its own, fresh for each user; reusing the outer one would
        // lose the place in userpath.
        BT_Path::NodePath cp(0, 5);
        for (AuxClassRec* a = u->uclasses.locate_first(cp); a; a = u->uclasses.locate_next(cp))
            dumpUser(a, u->name);
    }
    BT_Path::NodePath gp(0, 5);
    for (GroupRec* g = grouppath.locate_first(gp); g; g = grouppath.locate_next(gp)) {
        BT_Path::NodePath cp(0, 5);
        for (AuxClassRec* a = g->gclasses.locate_first(cp); a; a = g->gclasses.locate_next(cp))
            dumpGroup(a, g->name);
    }
}

// Writes the ids of the orphaned steps, a gap, and then the full text of each step in
// global_steppath. Nothing happens without a name, with the flag off, or when the file cannot be
// opened.
void print_cmStep(const char* name) {
    if (!name || !dprintf_flag_is_set(kStepFile)) return;
    cm* d = &cm::daemon();
    FILE* f = d->openDumpFile(name);
    if (!f) return;
    {
        BT_Path::NodePath p(0, 5);
        d->orphanpath.scan(p, [&](cmStep* s, void*, void*) {
            std::fprintf(f, "orphanpath: %s\n", s->id().c_str());
        });
    }
    std::fputs("\n\n", f);
    {
        // A new path for the second tree, since a path records a position in the tree it walked.
        BT_Path::NodePath p(0, 5);
        d->global_steppath.scan(p, [&](cmStep* s, void*, void*) {
            string text;
            s->to_string(text);
            std::fprintf(f, "%s\n", text.c_str());
        });
    }
    std::fclose(f);
}
