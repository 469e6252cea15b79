// cmStep: end times, the machines of a step, scheduling state and the
// switches of coscheduled steps, top-dog data, and the node report.
#include <algorithm>
#include <cstring>
#include <ctime>

#include "cm/records/Accumulator.h"
#include "cm/records/RecordState.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "log/Log.h"
#include "model/VirtualSpaces.h"
#include "thread/Clock.h"
#include "util/BTreeManager.h"

namespace {

// The time of the virtual timeline's current space.
int64_t currentInstant() {
    VirtualSpaces& v = virtual_spaces();
    return v.instant(v.current());
}

string ctimeText(int64_t t) {
    time_t tt = static_cast<time_t>(t);
    char buf[64] = {0};
    // The text from ctime_r ends in a newline, and so does the fallback; the messages of
    // printTopDogData rely on that and add none.
    if (!ctime_r(&tt, buf)) return string("?\n");
    return string(buf);
}

// Runs f on each step coscheduled with self, or on self alone when it has no job. Steps that are
// not cmStep are passed over. f cannot stop the walk, so a caller that has its answer must skip
// the rest itself, as coscheduleStepStartable does.
template <class F>
void forEachCoscheduled(cmStep* self, F f) {
    cmJob* job = self->job();
    if (!job) {
        f(self);
        return;
    }
    UiLink<Step>* cur = nullptr;
    for (Step* s = job->getFirstCoscheduleStep(cur); s; s = job->getNextCoscheduleStep(cur)) {
        if (auto* c = dynamic_cast<cmStep*>(s)) f(c);
    }
}

}  // namespace

// ---------------------------------------------------------------- times

int64_t cmStep::addTime(int64_t a, int64_t b) {
    // END_OF_TIME stands for no end and absorbs whatever is added: END_OF_TIME plus -60 is still
    // END_OF_TIME.
    if (a == END_OF_TIME || b == END_OF_TIME) return END_OF_TIME;
    int64_t sum = 0;
    // An overflow can only go in the direction of b, so its sign picks the bound to stop at.
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? END_OF_TIME : INT64_MIN;
    return sum;
}

void cmStep::adj_expected_end_time(int64_t s) {
    if (expected_end_time != END_OF_TIME) expected_end_time = addTime(expected_end_time, s);
}

void cmStep::adj_soft_limit_end_time(int64_t s) {
    if (soft_limit_end_time != END_OF_TIME) soft_limit_end_time = addTime(soft_limit_end_time, s);
}

int64_t cmStep::expectedWallClockRemaining() {
    // Five seconds and the run time allowance are added to every finite answer: a hard limit of
    // 3600 with an allowance of 60 gives 3665. The cast makes the sum 64 bits wide.
    int64_t extra = static_cast<int64_t>(runTimeAllowance) + 5;
    if (state() == PREEMPTED || state() == RESUME_PENDING) {
        if (expected_end_time == END_OF_TIME) return END_OF_TIME;
        // A preempted step has left what remained when it was stopped. With an expected end of
        // 10000 and a preemption at 9400 that is 600, plus the extra, however long it has been
        // waiting since.
        int64_t left = 0;
        if (__builtin_sub_overflow(expected_end_time, preemptionTime(), &left)) return END_OF_TIME;
        return addTime(left, extra);
    }
    // Without a hard limit the step runs for as long as it likes.
    int64_t hard = stepVars().hardWallClockLimit();
    if (hard < 0) return END_OF_TIME;
    // In the other states the answer is the whole hard limit, as for a step that starts now.
    return addTime(hard, extra);
}

int64_t cmStep::expectedEndTime(int64_t now) {
    return addTime(now, expectedWallClockRemaining());
}

// Measured from the instant of the virtual timeline, not the clock. An end exactly at t counts,
// while a step without an end never does, even if t is END_OF_TIME.
bool cmStep::willEndBy(int64_t t) {
    int64_t end = addTime(currentInstant(), expectedWallClockRemaining());
    return end < END_OF_TIME && end <= t;
}

// Both spans are half open, so spans that merely touch do not overlap. For a step from 100 to 200,
// the region 200 to 300 is clear and 150 to 300 overlaps.
bool cmStep::overlapsTimeRegion(int64_t a, int64_t b) {
    int64_t s = currentInstant();
    int64_t e = addTime(s, expectedWallClockRemaining());
    return a < e && s < b;
}

void cmStep::updateWallClockUsed() {
    if (!isRunningLike()) {
        setWallClockUsed(0);
        return;
    }
    // t is the moment up to which use is counted. It stands still at the preemption for a
    // preempted or resuming step and at modeTime() in mode 1; otherwise it is the present.
    int64_t t;
    if (state() == PREEMPTED || state() == RESUME_PENDING) {
        t = preemptionTime();
    } else if (mode() == 1) {
        t = modeTime();
    } else {
        t = Clock::now();
    }
    int64_t hard = stepVars().hardWallClockLimit();
    if (hard < 0 || expected_end_time == END_OF_TIME) {
        // No limit to count back from: the time since the dispatch.
        int64_t since = dispatchTime() > 0 ? t - dispatchTime() : 0;
        // A dispatch time later than t would give a negative use, so it is cut to 0; a step with
        // no dispatch time also gets 0.
        setWallClockUsed(since > 0 ? since : 0);
        return;
    }
    // Use is the limit less what is left. With a limit of 3600, an expected end of 10000 and t at
    // 7000, 3000 are left and 600 used. Moving the end 300 later with adj_expected_end_time lowers
    // the result by 300.
    setWallClockUsed(hard - (expected_end_time - t));
}

// ---------------------------------------------------------------- machines

bool cmStep::usesMachine(cmMachine* m) {
    // The overload that takes names passes the result of a dynamic_cast, which is null for a
    // machine of another type.
    if (!m) return false;
    for (int i = 0; i < nodeCount(); ++i) {
        if (node(i)->hasMachine(m)) return true;
    }
    return false;
}

bool cmStep::usesMachine(Vector<string>& names) {
    const char* const fn = "bool cmStep::usesMachine(Vector<string>&)";
    for (int i = 0; i < names.size(); ++i) {
        Machine* m = Machine::find_machine(names[i].c_str(), 1);
        if (!m) {
            dprintfx(dbg::ALWAYS, "%s: Machine %s was not found.", fn, names[i].c_str());
            continue;
        }
        bool used = usesMachine(dynamic_cast<cmMachine*>(m));
        // find_machine hands back a counted reference. It is dropped before the result is looked
        // at, so that both the return and the next round have released it.
        m->rel_ref(fn);
        if (used) return true;
    }
    return false;
}

bool cmStep::usesMachine(BTreeManager<cmMachine, cmMachine>& index) {
    BTreePath<cmMachine, cmMachine>& path = index.path();
    for (cmMachine* m = path.locate_first(); m; m = path.locate_next()) {
        if (usesMachine(m)) return true;
    }
    return false;
}

bool cmStep::sharesMachinesWithStep(cmStep* other) {
    if (!other) return false;
    // Machines are compared by address, so both steps must refer to the same record. The list is
    // built once, outside the loops over the other step's nodes.
    std::vector<Machine*> mine = machineList();
    for (int i = 0; i < other->nodeCount(); ++i) {
        Node* n = other->node(i);
        for (int j = 0; j < n->machineCount(); ++j) {
            Machine* m = n->machine(j);
            if (m && std::find(mine.begin(), mine.end(), m) != mine.end()) return true;
        }
    }
    return false;
}

void cmStep::removeMachines() {
    for (int i = 0; i < nodeCount(); ++i) {
        // removeMachine takes off one machine at a time and its result ends the loop, so the body
        // is empty.
        while (node(i)->removeMachine()) {
        }
    }
}

int cmStep::AnyStartExprSteps(Accumulator* acc, int count) {
    // The result is 1 when no machine allocated in the first count nodes has its start_expr_mark
    // set, and 0 at the first one that has. A missing accumulator gives 1, and count is cut to the
    // length of the run list so that the index stays in range.
    if (!acc) return 1;
    const int nodes = std::min(count, static_cast<int>(acc->runlist.size()));
    for (int n = 0; n < nodes; ++n) {
        UiLink<Machine_Allocation>* cur = nullptr;
        while (Machine_Allocation* a = acc->runlist[static_cast<size_t>(n)]->next(cur))
            if (a->machine && a->machine->start_expr_mark != 0) return 0;
    }
    return 1;
}

// ---------------------------------------------------------------- scheduling state

bool cmStep::isSchedulable() const {
    // A preempted step can be scheduled again just like an idle one, but neither while
    // startingMark is set.
    return (state() == STATE_IDLE || state() == PREEMPTED) && startingMark == 0;
}

void cmStep::transformStep() {
    // The node count and the presence of a task geometry are noted first, because
    // restoreStepToIdle may change both and the comparison below needs the old values.
    int nodesBefore = nodeCount();
    bool hadGeometry = !taskGeometry().empty();
    restoreStepToIdle(false);
    bool hasGeometry = !taskGeometry().empty();
    // The machine maps remain valid if the node count is unchanged and no geometry was lost. A
    // geometry that disappears forces the reset even when the count stays the same.
    if (nodeCount() == nodesBefore && (!hadGeometry || hasGeometry)) return;
    dprintfx(dbg::ALWAYS,
             "Step %s node count modified when step returned to IDLE, new node count = %d.",
             id().c_str(), nodeCount());
    // With a geometry only the first map is dropped, without one all of them. The slots are set to
    // null and the vector keeps its size, so no index shifts and no deleted map can be reached.
    int maps = hasGeometry ? std::min(1, nodeMachineMaps.size()) : nodeMachineMaps.size();
    for (int i = 0; i < maps; ++i) {
        delete nodeMachineMaps[i];
        nodeMachineMaps[i] = nullptr;
    }
    vectorMapTime = 0;
    hostListMaxNodes = 0;
}

void cmStep::turnOnScheduleForNowOnCoscheduleStep() {
    forEachCoscheduled(this, [](cmStep* s) { s->scheduleNow = 1; });
}

void cmStep::turnOffScheduleForNowOnCoscheduleStep() {
    forEachCoscheduled(this, [](cmStep* s) { s->scheduleNow = 0; });
}

void cmStep::turnOnTryPreemptionOnCoscheduleStep() {
    forEachCoscheduled(this, [](cmStep* s) {
        // Coscheduled steps in any other state keep their mark as it is.
        if (s->state() == PREEMPTED) s->tryPreemption = 1;
    });
}

void cmStep::turnOffTryPreemptionOnCoscheduleStep() {
    forEachCoscheduled(this, [](cmStep* s) {
        if (s->state() == PREEMPTED) s->tryPreemption = 0;
    });
}

bool cmStep::coscheduleStepStartable() {
    bool startable = true;
    forEachCoscheduled(this, [&](cmStep* s) {
        // The walk goes on after the first step that cannot start, but the test of startable
        // spares the remaining lookups.
        if (startable && !s->preemptedStepStartable()) startable = false;
    });
    return startable;
}

// Tells whether a preempted step may run again as far as its preemptor is concerned. A step that
// is not preempted, names no preemptor, or names one that is no longer in the table has nothing to
// wait for.
bool cmStep::preemptedStepStartable() {
    if (state() != PREEMPTED || preemptingStepId().empty()) return true;
    string key = preemptingStepId();
    cmStep* preemptor = RecordState::the().global_steppath.find_r(&key);
    if (!preemptor) return true;
    bool waits = false;
    // The branches leave by break and not by return, because the reference obtained from find_r
    // must be dropped after the switch.
    switch (preemptor->state()) {
        case COMPLETE_PENDING:
        case COMPLETED:
        case REMOVED:
        case CANCELED:
            break;
        default:
            // A preemptor in any other state blocks only the steps it lists as preempted. While it
            // is RUNNING and lists this step the answer is false; once it is COMPLETED the answer
            // is true, whether or not the list still names the step.
            for (int i = 0; i < preemptor->preemptedSteps.size(); ++i) {
                if (preemptor->preemptedSteps[i] == id()) waits = true;
            }
            if (waits)
                dprintfx(dbg::ALWAYS,
                         "BF PR: do_dispatching PREEMPTED step should wait it's preemptor "
                         "complete/canceled, but %s's preemptor in state %s\n",
                         id().c_str(), stateName(preemptor->state()));
            break;
    }
    preemptor->rel_ref("bool cmStep::preemptedStepStartable()");
    return !waits;
}

// ---------------------------------------------------------------- top dogs

void cmStep::setTopDogData(TopDog* d) {
    setTopDogFlag(1);
    // The pointer is kept, not the data, so it must be cleared with clearTopDogData before the
    // object goes away. Data whose flag is unset is not kept, though its start time still becomes
    // the estimate and the step still counts as a top dog.
    topDog = d && d->flag ? d : nullptr;
    estimatedStartTime(d ? d->startTime : 0);
}

void cmStep::clearTopDogData() {
    setTopDogFlag(0);
    topDog = nullptr;
    estimatedStartTime(0);
}

// Compares the new data with what the step still remembers, so it has to be called before
// setTopDogData, which overwrites both the flag and the estimated start.
void cmStep::printTopDogData(TopDog* d) {
    if (!d || !dprintf_flag_is_set(dbg::DISPATCH)) return;
    string when = ctimeText(d->startTime);
    if (topDogFlag() == 0) {
        dprintfx(dbg::DISPATCH, "TD: Step %s is a new top dog. Start time is %s", id().c_str(),
                 when.c_str());
        return;
    }
    int64_t before = estimatedStartTime();
    if (d->startTime == before) {
        dprintfx(dbg::DISPATCH,
                 "TD: Step %s remains a top dog, no change in start time. Start time is %s",
                 id().c_str(), when.c_str());
    } else if (d->startTime > before) {
        // With an earlier estimate of 1000 and a new start of 1300 this reports 300 seconds; the
        // difference is narrowed to 32 bits to suit %d.
        dprintfx(dbg::DISPATCH,
                 "TD: Step %s remains a top dog, start time increased by %d seconds. Start time "
                 "is %s",
                 id().c_str(), i64toi32(d->startTime - before), when.c_str());
    } else {
        dprintfx(dbg::DISPATCH,
                 "TD: Step %s remains a top dog, start time decreased by %d seconds. Start time "
                 "is %s",
                 id().c_str(), i64toi32(before - d->startTime), when.c_str());
    }
}

// ---------------------------------------------------------------- report

string& cmStep::format(string& out, const string& indent) {
    // The lines of a machine's usage are indented one tab deeper than the node's heading. The
    // report is appended to out, whose earlier content stays.
    string inner = indent + "\t";
    for (int n = 0; n < nodeCount(); ++n) {
        Node* node = this->node(n);
        out += indent;
        out += ">>>>>>>>>> Node(";
        out += string(n);
        out += ") <<<<<<<<<<\n";
        const struct {
            const char* label;
            int value;
        } lines[] = {
            {"\tmaxInstances   = ", node->maxInstances()},
            {"\tinitiatorCount = ", node->initiatorCount()},
            {"\tmachineCount = ", node->machineCount()},
            {"\ttaskCount = ", node->taskCount()},
            {"\tresourceReqCount = ", node->resourceReqCount()},
        };
        for (const auto& l : lines) {
            out += indent;
            out += l.label;
            out += string(l.value);
            out += "\n";
        }
        for (int m = 0; m < node->machineCount(); ++m) node->usage(m)->format(out, inner);
    }
    return out;
}

// ---------------------------------------------------------------- preemption history

namespace {
std::string historyTime(int64_t t) {
    // A negative time means there is none to show. Otherwise the text is local time without the
    // year, and a time that cannot be converted also reads N/A.
    if (t < 0) return "N/A";
    char buf[64] = {0};
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    if (!localtime_r(&tt, &tmv) || !strftime(buf, sizeof buf, "%m/%d %H:%M:%S", &tmv)) return "N/A";
    return buf;
}
}  // namespace

int cmStep::generatePreemptionLog() {
    static const char* const kCodes[] = {"RN", "PM", "ST", "TD"};
    const char* kind = preemptLogKind == 0 ? "P" : preemptLogKind == 1 ? "R" : "N/A";
    // The code is checked against the size of kCodes before it is used as an index; a value
    // outside 0 to 3 shows as N/A.
    const char* code =
        preemptLogCode >= 0 && preemptLogCode < 4 ? kCodes[preemptLogCode] : "N/A";
    // The fields are kind, start, name, end and code, each closed by "#". Kind 0 with code 1, the
    // name "s.1" and no end time gives "P#", the start, "#s.1#N/A#PM#".
    std::string line = std::string(kind) + "#" + historyTime(preemptLogStart) + "#" +
                       preemptLogName.str() + "#" + historyTime(preemptLogEnd) + "#" + code +
                       "#";
    std::string history = preemptionHistory.str();
    if (preemptLogKind == 1 && !history.empty()) {
        // A resume replaces the resume line that ends the history.
        std::string body = history.back() == '\n' ? history.substr(0, history.size() - 1) : history;
        // The final newline was taken off above, so this finds the break before the last line and
        // not the one after it.
        const size_t cut = body.rfind('\n');
        const std::string last = cut == std::string::npos ? body : body.substr(cut + 1);
        // A history of a P line and an R line keeps the P line and gets the new R line in place of
        // the old. If the R line is the only one, nothing is left before the new line is added.
        // Lines of other kinds are not replaced.
        if (last.compare(0, 2, "R#") == 0)
            history = cut == std::string::npos ? std::string() : body.substr(0, cut + 1);
    }
    history += line + "\n";
    preemptionHistory = string(history.c_str());
    return 0;
}
