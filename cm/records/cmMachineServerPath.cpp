// The machine on the server path: the daemon's index of the machines steps
// may start on now, ordered by MACHPRIO (larger first, ties by name). A
// report decides under the machine lock whether the machine's membership or
// place must change (update_serverpath); the change itself needs the
// server-path lock for writing, which the report cannot take (it holds the
// lock for reading), so a short-lived thread applies it
// (do_update_serverpath). At most one such thread is pending per machine:
// while SERVERPATH_CHANGE is set or new_machprio differs from machprio. A
// thread that cannot be started is logged and started by the next report.
// A report applied in a batch (ServerPathBatch) starts no thread: the batch
// applies the changes of all its reports together at its end.
//
// The cloud server path holds the machines with a provisioning node in the
// same order; the machine's machprio is its key in both indexes, so it
// leaves the cloud path around every change of machprio while it is there.
#include <atomic>
#include <cmath>
#include <cstring>

#include "base/CString.h"
#include "cm/records/ClassRec.h"
#include "cm/records/MachineIndex.h"
#include "cm/records/RecordChanges.h"
#include "cm/records/ServerPathBatch.h"
#include "cm/records/cmMachine.h"
#include "config/ContextVariables.h"
#include "config/Expression.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Fatal.h"
#include "log/Log.h"
#include "thread/NamedLock.h"
#include "thread/Thread.h"
#include "thread/TracedHold.h"

namespace {

constexpr float kFailedMachprio = -1000000000.0f;
constexpr uint64_t kServerPathLog = dbg::DISPATCH;

std::atomic<int> g_threads_running{0};

// Two MACHPRIO values are the same key (a NaN is the same as a NaN).
bool samePrio(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return a == b;
}

void clearRescans(cmMachine* m) {
    for (RunClassRec* rc = m->runclasses.locate_first(); rc; rc = m->runclasses.locate_next()) {
        rc->flags &= ~RunClassRec::RESCAN;
        rc->run_stamp = 0;
        rc->defer_stamp = 0;
    }
}

}  // namespace

// Larger MACHPRIO first; equal values by name, ascending. A NaN orders after
// every number (and NaNs among themselves by name), so that the order stays
// total and a machine filed with one can still be found.
int machine_prio_compare(void* a, void* b) {
    auto* x = static_cast<cmMachine*>(a);
    auto* y = static_cast<cmMachine*>(b);
    const bool xn = std::isnan(x->machprio);
    const bool yn = std::isnan(y->machprio);
    if (xn != yn) return xn ? 1 : -1;
    if (!xn) {
        if (y->machprio > x->machprio) return 1;
        if (y->machprio < x->machprio) return -1;
    }
    return strcmpx(x->name().c_str(), y->name().c_str());
}

int cmMachine::serverpathThreadsRunning() {
    return g_threads_running.load(std::memory_order_acquire);
}

int cmMachine::check_state_avail() {
    string state = get_startd_state();
    dprintfx(kServerPathLog, "Machine %s with state %s in check_state_avail\n", name().c_str(),
             state.c_str());
    return strcmpx(state.c_str(), "Idle") == 0 || strcmpx(state.c_str(), "Running") == 0 ||
           strcmpx(state.c_str(), "Busy") == 0;
}

int cmMachine::check_server_avail() {
    if (max_starters <= 0 || flagIsSet(NOT_VERIFIED)) return 0;
    Expression* start = runpolicy() ? runpolicy()->start_expr() : nullptr;
    int value = 1;
    if (evaluate_bool(start, &value, static_cast<Context*>(this)) < 0) {
        dprintfx(kServerPathLog, "Machine %s - start expression cannot be evaluated\n",
                 name().c_str());
        return 0;
    }
    dprintfx(kServerPathLog, "%s: %s START expression evaluates to %s\n", __PRETTY_FUNCTION__,
             name().c_str(), value ? "TRUE" : "FALSE");
    return value ? 1 : 0;
}

bool cmMachine::evaluate_machprio(float* value) {
    QwCluster* c = QwConfig::this_cluster;
    Expression* machprio_expr = c ? c->machprio() : nullptr;
    const float reported = static_cast<float>(get_load_average());
    set_load_average(adjusted_loadavg);
    float v = 0;
    bool ok = evaluate_float(machprio_expr, &v, static_cast<Context*>(this)) >= 0;
    set_load_average(reported);
    *value = ok ? v : kFailedMachprio;
    return ok;
}

bool cmMachine::cloud_remove() {
    auto& index = MachineIndex::the().cloudserverpath;
    WriteGuard g(index.lock(), __PRETTY_FUNCTION__);
    auto& path = index.path();
    auto& np = path.node_path();
    if (path.locate_value(np, this) != this) return false;
    return path.delete_element(np) >= 0;
}

void cmMachine::cloud_insert(bool carried) {
    auto& index = MachineIndex::the().cloudserverpath;
    bool filed = false;
    {
        WriteGuard g(index.lock(), __PRETTY_FUNCTION__);
        auto& path = index.path();
        auto& np = path.node_path();
        if (!carried)
            filed = index.do_enqueue(this, nullptr) == 1;
        else if (path.locate_value(np, this) == nullptr)
            filed = path.insert_element(np, this) >= 0;  // the kept reference is the index's again
    }
    if (filed)
        dprintfx(kServerPathLog, "machine %s update into cloud server path.\n", name().c_str());
    else if (carried)
        rel_ref(nullptr);  // filed by someone else meanwhile: the kept reference goes
}

void cmMachine::set_machprio(float value) {
    if (samePrio(value, machprio)) return;
    const bool carried = cloud_remove();
    machprio = value;
    // The machine's place in the server list follows: walks that remember
    // the list's order must hear of it.
    noteChange();
    if (carried) cloud_insert(true);
}

int cmMachine::update_serverpath() {
    // 1. The cloud path: the key is about to change.
    bool cloudOut = false;
    bool cloudCarried = false;
    if (onCloudServerPath() && !samePrio(new_machprio, machprio)) {
        cloudCarried = cloud_remove();
        if (!cloudCarried)
            dprintfx(kServerPathLog, "machine %s didn't on cloud server path.\n", name().c_str());
        cloudOut = true;
    }

    // 2. No thread pending (or the last one could not be started).
    const bool startThread = (!flagIsSet(SERVERPATH_CHANGE) && samePrio(new_machprio, machprio)) ||
                             serverpath_thread_failed_;

    // 3. MACHPRIO and availability.
    bool available = false;
    if (flagIsSet(STARTD_UP) && check_state_avail()) {
        float prio = 0;
        if (evaluate_machprio(&prio)) {
            dprintfx(kServerPathLog, "machine %s has new MACHPRIO %f\n", name().c_str(),
                     static_cast<double>(prio));
        } else {
            dprintfx(kServerPathLog, "Cannot evaluate \"MACHPRIO\"for machine %s\n",
                     name().c_str());
        }
        new_machprio = prio;
        available = check_server_avail() != 0;
    }

    // 4. What must change.
    bool due = true;
    if (flagIsSet(ON_SERVERPATH)) {
        dprintfx(kServerPathLog, "machine %s previously on server path \n", name().c_str());
        if (available) {
            clearFlag(SERVERPATH_CHANGE);
            if (samePrio(new_machprio, machprio)) due = false;
        } else {
            setFlag(SERVERPATH_CHANGE);
        }
    } else {
        dprintfx(kServerPathLog, "machine %s previously not on server path \n", name().c_str());
        set_machprio(new_machprio);
        if (!available) {
            clearFlag(SERVERPATH_CHANGE);
            due = false;
        } else {
            RecordChanges::tell().machineChanged(this);
            setFlag(SERVERPATH_CHANGE);
        }
    }

    // 5. The thread that applies it.
    if (!due) {
        serverpath_thread_failed_ = false;
    } else if (startThread && ServerPathBatch::active()) {
        dprintfx(kServerPathLog, "update server path at the end of the batch with machine %s \n",
                 name().c_str());
        get_ref("start_update_serverpath");  // the batch's, released once applied
        g_threads_running.fetch_add(1, std::memory_order_acq_rel);
        ServerPathBatch::defer(this);
        serverpath_thread_failed_ = false;
    } else if (startThread) {
        dprintfx(kServerPathLog, "update server path thread with machine %s \n", name().c_str());
        get_ref("start_update_serverpath");  // the thread's, released when it ends
        g_threads_running.fetch_add(1, std::memory_order_acq_rel);
        int rc = Thread::start(Thread::default_attrs, &cmMachine::start_update_serverpath, this, 0,
                               "start_update_serverpath");
        if (rc < 0) {
            // Not the end of the daemon: the change stays pending and the
            // next report of the machine tries again.
            g_threads_running.fetch_sub(1, std::memory_order_acq_rel);
            rel_ref("start_update_serverpath");
            serverpath_thread_failed_ = true;
            dprintfx(dbg::ALWAYS | dbg::ERROR,
                     "Cannot start thread for start_update_serverpath. rc = %d\n", rc);
        } else {
            serverpath_thread_failed_ = false;
        }
    }

    // 6. Back on the cloud path under the new key.
    if (cloudOut) cloud_insert(cloudCarried);
    return 0;
}

void cmMachine::start_update_serverpath(void* arg) {
    auto* m = static_cast<cmMachine*>(arg);
    m->do_update_serverpath();
    m->rel_ref("start_update_serverpath");
    g_threads_running.fetch_sub(1, std::memory_order_acq_rel);
}

void cmMachine::do_update_serverpath() {
    // A thread that a daemon's report started may outlast that daemon (a
    // test's): the change then has nowhere to go.
    MachineIndex* index = MachineIndex::installed();
    if (!index) return;
    const char* const fn = "cmMachine::do_update_serverpath";

    // 1. The server path (for the whole call), then the machine.
    TracedHold held(index->serverpath.lock(), HoldMode::EXCLUSIVE,
                    {" LOCK: Requested lock for serverpath in %s\n",
                     " LOCK: Acquired lock for serverpath in %s\n",
                     " LOCK: Released lock for serverpath in %s\n\n"},
                    fn);
    apply_serverpath_change(*index);
}

void cmMachine::apply_serverpath_changes(const std::vector<cmMachine*>& machines) {
    const char* const fn = "cmMachine::apply_serverpath_changes";
    if (MachineIndex* index = MachineIndex::installed()) {
        TracedHold held(index->serverpath.lock(), HoldMode::EXCLUSIVE,
                        {" LOCK: Requested lock for serverpath in %s\n",
                         " LOCK: Acquired lock for serverpath in %s\n",
                         " LOCK: Released lock for serverpath in %s\n\n"},
                        fn);
        for (cmMachine* m : machines) m->apply_serverpath_change(*index);
    }
    for (cmMachine* m : machines) {
        m->rel_ref("start_update_serverpath");
        g_threads_running.fetch_sub(1, std::memory_order_acq_rel);
    }
}

void cmMachine::apply_serverpath_change(MachineIndex& index) {
    const char* const fn = "cmMachine::do_update_serverpath";
    auto& path = index.serverpath;
    lockMachine(fn);
    // 2. Nothing to do when an earlier thread did it.
    if (flagIsSet(SERVERPATH_CHANGE) || !samePrio(new_machprio, machprio)) {
        // 3. Out of the index, under the key it was filed by.
        bool wasOn = false;
        if (path.do_dequeue(this) == 1) {
            if (!flagIsSet(ON_SERVERPATH))
                QW_FATAL("Machine %s on serverpath and ON_SERVERPATH=OFF.", name().c_str());
            clearFlag(ON_SERVERPATH);
            dprintfx(kServerPathLog, "Deleting machine %s from server list \n", name().c_str());
            set_machprio(new_machprio);
            wasOn = true;
        } else if (!samePrio(new_machprio, machprio)) {
            QW_FATAL("Invalid state for machine %s, not on server list and %f != %f.",
                     name().c_str(), static_cast<double>(machprio),
                     static_cast<double>(new_machprio));
        }

        // 4. Join or re-sort; a machine that leaves stays out.
        const bool change = flagIsSet(SERVERPATH_CHANGE);
        if (change != wasOn) {
            if (flagIsSet(ON_SERVERPATH) || path.do_enqueue(this, nullptr) != 1)
                QW_FATAL("Machine %s already in server list.", name().c_str());
            setFlag(ON_SERVERPATH);
            dprintfx(kServerPathLog, "Adding machine %s to server list with priority %f\n",
                     name().c_str(), static_cast<double>(machprio));
            if (change) {
                dprintfx(kServerPathLog, "set machine rescan in machine %s\n", name().c_str());
                RecordChanges::tell().machineChanged(this);
                clearRescans(this);
                dprintfx(dbg::DISPATCH, "do_update_server_path requests NEGOTIATOR CYCLE\n");
                RecordChanges::tell().wantCycle();
            }
        }
        // 5.
        clearFlag(SERVERPATH_CHANGE);
    }

    // 6.
    unlockMachine(fn);
    if (dprintf_flag_is_set(kServerPathLog)) {
        dprintfx(kServerPathLog, "\n");
        dprintfx(kServerPathLog, "Server list reordered\n");
        path.do_scan(path.path().node_path(), nullptr, nullptr, nullptr);
        dprintfx(kServerPathLog, "\n");
    }
    // 7. Steps held for a machine that left are free to go elsewhere.
    if (!flagIsSet(ON_SERVERPATH)) RecordChanges::tell().machineLeftServerPath(this);
}

void cmMachine::adjust_loadavg(int tasks) {
    const double increment = MachineIndex::the().loadavg_increment;
    const double base = loadavg_adjustments > 0
                            ? static_cast<double>(adjusted_loadavg)
                            : static_cast<double>(static_cast<float>(get_load_average()));
    adjusted_loadavg = static_cast<float>(base + static_cast<double>(tasks) * increment);
    loadavg_adjustments += 1;

    float prio = 0;
    if (evaluate_machprio(&prio)) {
        dprintfx(kServerPathLog, "MACHPRIO for machine %s is %f\n", name().c_str(),
                 static_cast<double>(prio));
    } else {
        dprintfx(kServerPathLog, "Cannot evaluate \"MACHPRIO\" for machine %s\n", name().c_str());
    }
    set_machprio(prio);
    new_machprio = machprio;
}
