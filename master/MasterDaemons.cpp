// Which daemons belong on this machine, and bringing the managed set in line
// with that: starting, stopping, reconfiguring and ending them.
#include <cstdlib>

#include "config/ConfigStanza.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "master/Master.h"
#include "thread/Clock.h"

namespace {

constexpr uint64_t kParams = dbg::PARAMS;
constexpr uint64_t kRefs = dbg::REFCOUNT;
// How long a daemon killed after the stop wait may take to end.
constexpr int kKilledWaitMs = 10000;

const char* truth(int v) {
    return v ? "true" : "false";
}

}  // namespace

void RestartTimer::IntervalAction() {
    dprintfx(kParams, "Entering RestartTimer::IntervalAction \n");
    master_.decrementRestartCounts();
}

void Master::decrementRestartCounts() {
    ReadGuard g(daemon_list_lock, "void Master::decrementRestartCounts()");
    for (DaemonProcess* d : daemons_)
        if (d != nullptr) d->decrementRestartCount();
}

DaemonProcess* Master::daemon(int index) {
    if (index < 0 || index >= DaemonProcess::KINDS) return nullptr;
    ReadGuard g(daemon_list_lock, "DaemonProcess* Master::daemon(int)");
    DaemonProcess* d = daemons_[index];
    if (d) d->get_ref("Master::daemon");
    return d;
}

void Master::runnableDaemons(std::vector<int>& runs) {
    const char* const fn = "void Master::runnableDaemons(SimpleVector<int>&)";
    runs.assign(DaemonProcess::KINDS, 0);
    QwCluster* c = QwConfig::this_cluster;
    if (c == nullptr) return;
    const std::string& me = ownMachine_;
    // The primary, or an alternate that took over.
    std::string cm = c->central_manager();
    if ((!cm.empty() && cm == me) || alternateRunsCm()) {
        runs[DaemonProcess::CM] = 1;
        dprintfx(kParams, "%s - CM_runs_here = true\n", fn);
    }
    if (runs[DaemonProcess::CM]) {
        const char* env = getenv("QRYHELPER_ENABLED");
        char* end = nullptr;
        if (env != nullptr && *env != '\0' && strtol(env, &end, 10) == 1 && *end == '\0') {
            runs[DaemonProcess::QRYHELPER] = 1;
            dprintfx(kParams, "%s - Qryhelper_runs_here = true\n", fn);
        }
    }
    std::vector<std::string> resd = c->resource_managers();
    if ((!resd.empty() && !resd.front().empty() && resd.front() == me) ||
        alternateRunsManager(ManagerKind::RESD)) {
        runs[DaemonProcess::RESOURCE_MGR] = 1;
        dprintfx(kParams, "%s - RESD_runs_here = true\n", fn);
    }
    std::string region;
    if (ConfigStanza* s = QwConfig::find_stanza(me.c_str(), 6)) {
        runs[DaemonProcess::STARTD] = s->getBool("run_startd", true) ? 1 : 0;
        runs[DaemonProcess::SCHEDD] = s->getBool("run_schedd") ? 1 : 0;
        region = s->getString("region");
        s->rel_ref(fn);
    }
    dprintfx(kParams, "%s - Startd_runs_here = %s\n", fn, truth(runs[DaemonProcess::STARTD]));
    dprintfx(kParams, "%s - Schedd_runs_here = %s\n", fn, truth(runs[DaemonProcess::SCHEDD]));
    runs[DaemonProcess::KBDD] = c->run_kbdd() ? 1 : 0;
    dprintfx(kParams, "%s - Kbdd_runs_here = %s\n", fn, truth(runs[DaemonProcess::KBDD]));
    if (!region.empty()) {
        if (ConfigStanza* r = QwConfig::find_stanza(region.c_str(), 8)) {
            std::vector<std::string> mgrs = r->getList("region_mgr_list");
            if ((!mgrs.empty() && mgrs.front() == me) || alternateRunsManager(ManagerKind::REGMGR))
                runs[DaemonProcess::REGION_MGR] = 1;
            r->rel_ref(fn);
        }
    }
    dprintfx(kParams, "%s - RegMgr_runs_here = %s\n", fn, truth(runs[DaemonProcess::REGION_MGR]));
}

namespace {

// The combined result: the first result that is not good wins.
int combine(int overall, int r) {
    if (overall == 1) return r;
    if (overall == 0 && r < 1) return r;
    return overall;
}

}  // namespace

int Master::validateRunnableDaemons(std::vector<int>& runs) {
    runnableDaemons(runs);
    int r = 1;
    for (int i = 0; i < DaemonProcess::KINDS; ++i) {
        if (!runs[i]) continue;
        DaemonProcess* d = DaemonProcess::allocateDaemonProcess(i);
        int v = d->validate();
        d->get_ref("Master::validateRunnableDaemons");
        d->rel_ref("Master::validateRunnableDaemons");
        r = combine(r, v);
    }
    return r;
}

int Master::startStopReconfig(const std::vector<int>& runs, std::vector<DaemonProcess*>& stopped) {
    const char* const fn = "int Master::startStopReconfig(SimpleVector<int>&, UiList<DaemonProcess>&)";
    WriteGuard g(daemon_list_lock, fn);
    int overall = 1;
    for (int i = 0; i < DaemonProcess::KINDS; ++i) {
        int r = 1;
        bool wanted = i < static_cast<int>(runs.size()) && runs[i] != 0;
        DaemonProcess*& slot = daemons_[i];
        if (slot != nullptr && wanted) {
            {
                // The settings are the supervising thread's too, which may be
                // starting the program from them right now.
                WriteGuard d(slot->daemonLock, fn);
                r = slot->validate();
            }
            if (r > 0) slot->reconfigDaemon();
        } else if (slot != nullptr) {
            slot->terminateDaemon();
            stopped.push_back(slot);
            slot = nullptr;
            r = 1;
        } else if (wanted) {
            DaemonProcess* d = DaemonProcess::allocateDaemonProcess(i);
            int n = d->get_ref(fn);
            dprintfx(kRefs, "%s : %s reference count incremented to %d\n", fn, d->name.c_str(), n);
            r = d->validate();
            if (r < 1) {
                d->rel_ref(fn);
            } else {
                slot = d;
                d->startDaemonThread();
            }
        }
        overall = combine(overall, r);
    }
    return overall;
}

void Master::waitStopped(std::vector<DaemonProcess*>& stopped, const char* caller) {
    // A daemon that ignores SIGTERM must not hold up the master for ever: after
    // the stop wait it is killed.
    int64_t deadline = Clock::nowMillis() + int64_t{stopWaitSeconds()} * 1000;
    for (DaemonProcess* d : stopped) {
        int64_t left = deadline - Clock::nowMillis();
        if (!d->waitEnded(left > 0 ? left : 0)) {
            dprintfx(dbg::ALWAYS,
                     "%s (process %d) did not end within %d seconds of SIGTERM; sending SIGKILL.\n",
                     d->name.c_str(), static_cast<int>(d->getpid()), stopWaitSeconds());
            d->killDaemon();
            if (!d->waitEnded(kKilledWaitMs)) {
                // Not even SIGKILL ended it (a process stuck in the kernel):
                // the master goes on; the record's supervision ends with it.
                dprintfx(dbg::ALWAYS,
                         "%s (process %d) did not end within %d seconds of SIGKILL; going on "
                         "without waiting for it.\n",
                         d->name.c_str(), static_cast<int>(d->getpid()), kKilledWaitMs / 1000);
                std::string name = d->name;
                int n = d->rel_ref(caller);
                dprintfx(kRefs, "%s : %s reference count decremented to %d\n", caller, name.c_str(), n);
                continue;
            }
        }
        d->endEvent().wait();
        std::string name = d->name;
        int n = d->rel_ref(caller);
        dprintfx(kRefs, "%s : %s reference count decremented to %d\n", caller, name.c_str(), n);
    }
    stopped.clear();
}

void Master::moveDaemons() {
    const char* const fn = "void Master::moveDaemons()";
    std::vector<DaemonProcess*> stopped;
    int rc = 1;
    {
        ReadGuard g(shutting_down_lock, fn);
        if (shuttingDown_ == 0) {
            std::vector<int> runs;
            runnableDaemons(runs);
            rc = startStopReconfig(runs, stopped);
        }
    }
    waitStopped(stopped, fn);
    if (rc < 0) {
        dprintfx(dbg::ALWAYS, "Quernwright will be terminated.\n");
        sigShutdown();
    } else if (rc == 0) {
        dprintfx(dbg::ALWAYS, "Quernwright will be not be terminated.\n");
    }
}

void Master::terminateDaemons() {
    const char* const fn = "void Master::terminateDaemons()";
    std::vector<DaemonProcess*> stopped;
    {
        WriteGuard g(daemon_list_lock, fn);
        for (DaemonProcess*& d : daemons_) {
            if (d == nullptr) continue;
            d->terminateDaemon();
            stopped.push_back(d);
            d = nullptr;
        }
    }
    waitStopped(stopped, fn);
}
