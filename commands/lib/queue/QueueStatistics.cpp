/*
 * Reports the CPU and memory use of running job steps, as answered by the startd on each machine.
 * One path asks a single named host about given steps; the other takes a job query, gets the jobs
 * from the central manager, and asks every machine of each running step in turn. Both print a step
 * heading and then a block per machine, or a message chosen from the answer's code. A failing
 * startd sets the command's exit code but does not end the run.
 */
#include "commands/lib/queue/QueueStatistics.h"

#include <string>
#include <vector>

#include "api/QwQuery.h"
#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/queue/Queue.h"
#include "log/Log.h"
#include "model/Job.h"
#include "model/MachineStatusList.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "model/QwMachine.h"
#include "model/RxqStat.h"
#include "model/Step.h"

namespace {

void noStatus() {
    dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
}

void hostLine(const char* host) {
    dprintfx(0x83, 14, 408, "%1$s", host);
    dprintfx(3, ":\n");
}

void notEnforced(const char* host) {
    hostLine(host);
    dprintfx(0x83, 14, 442, "\tConsumable Resources are not being enforced.\n");
}

void receiveError(const char* host) {
    dprintfx(0x83, 15, 112,
             "%1$s: 7430-301 An error occurred while receiving data from the %2$s daemon on host "
             "%3$s.\n",
             MyName, "Quern_startd", host);
    set_rc(1);
}

// The machines a running step is on, in the order of its machine list (as
// the central manager answers it), else of its nodes.
std::vector<std::string> machinesOf(Step* step) {
    std::vector<std::string> names;
    auto add = [&](const std::string& name) {
        if (name.empty()) return;
        for (const std::string& n : names)
            if (n == name) return;
        names.push_back(name);
    };
    if (step->hasMachineStatus())
        for (auto& a : step->machineStatus().entries())
            if (a.object) add(a.object->name().str());
    // The nodes are consulted only when the machine list gave no name at all; the two sources are
    // never mixed.
    if (!names.empty()) return names;
    for (int i = 0; i < step->nodeCount(); ++i) {
        Node* node = step->node(i);
        for (int j = 0; node && j < node->machineCount(); ++j)
            if (NodeMachineUsage* u = node->usage(j)) add(u->machineName().str());
    }
    return names;
}

}  // namespace

int DisplayRxqStatInfo(const char* host, RxqStat* s) {
    // Null is what the callers' dynamic_cast yields for an object of another type. It is refused
    // before the host line, so no heading appears without figures.
    if (!s) return -1;
    hostLine(host);
    dprintfx(0x83, 14, 445, "\tResource: CPU\n");
    dprintfx(0x83, 14, 446, "\t\tsnapshot: %1$d\n", s->cpuSnapshot);
    // The casts make the argument match %lld whatever the width of the field's type.
    dprintfx(0x83, 14, 447, "\t\ttotal: %1$lld\n", static_cast<long long>(s->cpuTotal));
    dprintfx(0x83, 14, 448, "\tResource: Real Memory\n");
    dprintfx(0x83, 14, 446, "\t\tsnapshot: %1$d\n", s->realMemorySnapshot);
    dprintfx(0x83, 14, 449, "\t\thigh water: %1$lld\n",
             static_cast<long long>(s->realMemoryHighWater));
    dprintfx(0x83, 14, 802, "\tResource: Virtual Memory\n");
    dprintfx(0x83, 14, 803, "\t\tsnapshot: %1$lld\n",
             static_cast<long long>(s->virtualMemorySnapshot));
    dprintfx(0x83, 14, 449, "\t\thigh water: %1$lld\n",
             static_cast<long long>(s->virtualMemoryHighWater));
    dprintfx(0x83, 14, 805, "\tResource: Large Page Memory\n");
    dprintfx(0x83, 14, 446, "\t\tsnapshot: %1$d\n", s->largePageSnapshot);
    return 0;
}

int ProcessRxqStat(char** hosts, char** steps) {
    // Both a host and a step are needed to ask a startd; lacking either counts as nothing to
    // report, not as an error. Only the first host is used.
    if (!hosts || !hosts[0] || !steps || !steps[0]) {
        noStatus();
        return 0;
    }
    const char* host = hosts[0];
    QwQueryRxqStat query;
    query.setRequest(QueryParms::BY_STEPS, steps, nullptr, 0);
    int count = 0;
    int code = 0;
    Element* first = query.getObjs(QW_STARTD, host, &count, &code);
    int rc = 0;
    // Codes 3 and 2 are answers from the startd, not failures, so they leave the result at 0. They
    // are tested before the object is looked at.
    if (code == 3) {
        notEnforced(host);
    } else if (code == 2) {
        hostLine(host);
        dprintfx(0x83, 14, 443, "\tStep %1$s is not currently running.\n", steps[0]);
    } else if (code == 0 && first) {
        dprintfx(0x83, 14, 444, "===== Job Step %1$s =====\n", steps[0]);
        DisplayRxqStatInfo(host, dynamic_cast<RxqStat*>(first));
    } else if (code < 0 && code != query_code::NOTHING) {
        receiveError(host);
        rc = -1;
    } else if (code == 0 || code == query_code::NOTHING) {
        // Reached with code 0 only when no object came, since the branch above took the other
        // case.
        noStatus();
    }
    query.freeObjs();
    return rc;
}

int ProcessJobsForRxqStat(QwQuery* query) {
    if (!query) {
        set_rc(1);
        return -1;
    }
    int count = 0;
    int code = 0;
    Element* first = query->getObjs(QW_CM, activeCM.empty() ? nullptr : activeCM.c_str(), &count,
                                    &code);
    if (!first) {
        if (code < 0 && code != query_code::NOTHING) {
            // The result is 0 here too; the failure shows only in the exit code given to set_rc.
            // -1 is returned just for a null query.
            dprintfx(0x83, 15, 112,
                     "%1$s: 7430-301 An error occurred while receiving data from the %2$s daemon "
                     "on host %3$s.\n",
                     MyName, "Quern_negotiator", activeCM.c_str());
            set_rc(1);
            return 0;
        }
        noStatus();
        return 0;
    }
    bool reported = false;
    for (Element* e = first; e; e = query->nextObj()) {
        auto* job = dynamic_cast<Job*>(e);
        if (!job) continue;
        for (UiLink<Step>* l = job->steps().first(); l && l->element; l = l->next) {
            Step* step = l->element;
            if (step->state() != Step::RUNNING) continue;
            // Set as soon as a running step is found, before its machines are asked, so the
            // closing no-status message means that no step was running, not that no figures came.
            reported = true;
            const std::string id = step->id().str();
            dprintfx(0x83, 14, 444, "===== Job Step %1$s =====\n", id.c_str());
            QwQueryRxqStat stats;
            // The request takes a null-ended array of texts. Both id and this array live until the
            // machine loop is done, so the pointers stay valid for each getObjs.
            std::vector<char*> one = {const_cast<char*>(id.c_str()), nullptr};
            stats.setRequest(QueryParms::BY_STEPS, one.data(), nullptr, 0);
            // One request serves all machines of the step: only the host changes between calls,
            // and the objects of each answer are freed before the next is fetched.
            for (const std::string& machine : machinesOf(step)) {
                int n = 0;
                int rc = 0;
                Element* got = stats.getObjs(QW_STARTD, machine.c_str(), &n, &rc);
                // The order of the tests matters: the last branch takes every remaining
                // combination as a receive error, so one bad machine is reported and the loop goes
                // on to the next.
                if (got && rc == 0)
                    DisplayRxqStatInfo(machine.c_str(), dynamic_cast<RxqStat*>(got));
                else if (!got && n == 0 && rc == query_code::NOTHING)
                    noStatus();
                else if (rc == 3)
                    notEnforced(machine.c_str());
                else
                    receiveError(machine.c_str());
                stats.freeObjs();
            }
        }
    }
    // Jobs and steps belong to the query's answer, so they are released only after the last step
    // has been handled. The query object itself stays with the caller.
    query->freeObjs();
    if (!reported) noStatus();
    return 0;
}
