// The central manager's configuration: reading the files, the log, the
// parameters (init_params), the start-up configuration (config) with its banner,
// and the reconfiguration that SIGHUP asks for.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/queues/DstgSchedHelper.h"
#include "cm/records/ClassRec.h"
#include "cm/records/FairShareRecord.h"
#include "cm/records/FairShareTable.h"
#include "cm/records/GroupRec.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/cmReservation.h"
#include "cm/resources/ConsumableInventory.h"
#include "cm/sched/KestraneReservationSelect.h"
#include "cm/sched/Scheduler.h"
#include "cm/timeline/StepCharge.h"
#include "config/ConfigStanza.h"
#include "config/ConfigTypes.h"
#include "config/Expression.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/DumpFile.h"
#include "log/Fatal.h"
#include "log/Log.h"
#include "model/ConfiguredEndpoints.h"
#include "model/FairShare.h"
#include "model/ListenerSettings.h"
#include "model/QwMCluster.h"
#include "thread/Clock.h"
#include "thread/SemaphoreConfig.h"
#include "thread/TracedHold.h"
#include "trans/Machine.h"
#include "trans/MachineQueue.h"

namespace {

// A period in seconds as the milliseconds a timer takes; periods too long for
// the timer are held at the longest it takes.
int periodMillis(int seconds) {
    // The product is formed in 64 bits: 3,000,000 seconds are 3,000,000,000 ms, more than an int
    // holds, and come out as INT_MAX. A negative period becomes 0.
    int64_t ms = static_cast<int64_t>(seconds) * 1000;
    return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

// Multiplies without overflow for the defaults derived from the minimum cycle delay: a delay of 10
// with factor 3 gives 30. A negative product becomes 0.
int timesD(int d, int factor) {
    return static_cast<int>(std::clamp<int64_t>(static_cast<int64_t>(d) * factor, 0, INT_MAX));
}

void setQueueDelay(cmTimedQueue& q, int seconds) {
    // The delay is changed under the queue's own lock, so a thread working on the queue under that
    // lock does not see it change midway.
    q.queue_lock().p();
    q.set_delay(seconds);
    q.queue_lock().v();
}

// The share rates of fair share, logged when they change (label: the caller).
void fairShareConstants(const char* label) {
    const uint64_t F = dbg::FAIRSHARE;
    const bool shared = FairShare::fair_share_total_shares.load() != 0;
    // The total for the log lines, 0 when no shares are configured. With 4 units and an interval
    // of 10 it is 4 * 10 * 1200 = 48000 seconds.
    auto total = [&](int units) {
        return shared ? static_cast<double>(units) * FairShare::fair_share_interval.load() * 1200.0
                      : 0.0;
    };
    // A rate that is not a number counts as changed, so it is logged on each call.
    auto changed = [](double a, double b) { return a != b || std::isnan(a) || std::isnan(b); };
    // The old rates must be copied before setRates overwrites them, or there would be nothing to
    // compare with.
    const double oldCpu = cmFairShare::cpu_per_share;
    const double oldCnode = cmFairShare::cnode_seconds_per_share;
    cmFairShare::setRates();
    if (changed(oldCpu, cmFairShare::cpu_per_share))
        dprintfx(F,
                 "FAIRSHARE: %s: cpu_per_share has changed from %.9g seconds to %.9g seconds; "
                 "total_effective_cpu = %.9g seconds.\n",
                 label, oldCpu, cmFairShare::cpu_per_share.load(),
                 total(cmFairShare::number_of_processors));
    if (changed(oldCnode, cmFairShare::cnode_seconds_per_share))
        dprintfx(F,
                 "FAIRSHARE: %s: cnode_seconds_per_share has changed from %.9g seconds to %.9g "
                 "seconds; total_effective_cnode_seconds = %.9g seconds.\n",
                 label, oldCnode, cmFairShare::cnode_seconds_per_share.load(),
                 total(cmFairShare::number_of_KS_cnodes));
    FairShare::printData(label);
    dprintfx(F, "FAIRSHARE: %s: number_of_processors=%d, cpu_per_share=%.9g seconds\n", label,
             cmFairShare::number_of_processors.load(), cmFairShare::cpu_per_share.load());
    dprintfx(F, "FAIRSHARE: %s: number_of_KS_cnodes=%d, cnode_seconds_per_share=%.9g seconds\n",
             label, cmFairShare::number_of_KS_cnodes.load(),
             cmFairShare::cnode_seconds_per_share.load());
}

// A machine's lock, traced as the parameter passes trace it.
void lockTraced(cmMachine& m, const char* where) {
    dprintfx(dbg::LOCKING, " LOCK: Requested lock for cm_machine for machine %s in %s\n",
             m.name().c_str(), where);
    m.lockMachine(where);
    dprintfx(dbg::LOCKING, " LOCK: Acquired lock for cm_machine for machine %s in %s\n",
             m.name().c_str(), where);
}

void unlockTraced(cmMachine& m, const char* where) {
    m.unlockMachine(where);
    dprintfx(dbg::LOCKING, " LOCK: Released lock for cm_machine for machine %s in %s\n",
             m.name().c_str(), where);
}

// The records of a bare list, in its order. Walks that act on the records
// go over this copy, so that nothing they cause can cut the walk short.
template <class T, class K>
std::vector<T*> bareListRecords(BTreePath<T, K>& list) {
    // The vector holds plain pointers and takes no references; the caller has to make sure the
    // records outlive its walk.
    std::vector<T*> out;
    BT_Path::NodePath p(0, 5);
    for (T* r = list.locate_first(p); r; r = list.locate_next(p)) out.push_back(r);
    return out;
}

// A running limit that stops binding: it was a limit (0 or more), it changed,
// and now there is none or it is above what runs.
bool runningLimitRaised(int oldMax, int newMax, int running) {
    // With 5 running, a limit going from 5 to 8 or from 5 to -1 (no limit) gives true, and steps
    // that were held back deserve another look. From -1 to 10 gives false, since nothing was held
    // back before.
    return oldMax >= 0 && newMax != oldMax && (newMax < 0 || newMax > running);
}

// Marks every step of a class-user or class-group queue for rescan.
void rescanAll(BTreePath<cmStep, cmStep>& queue) {
    for (cmStep* s : bareListRecords(queue)) cm::set_rescan_on(s, nullptr, nullptr);
}

// The priority of a stanza of name and type, else of the type's "default"
// stanza; fallback when neither can be had.
int stanzaPriority(const string& name, int type, int fallback) {
    const char* const who = "void cm::reconfig()";
    ConfigStanza* s = QwConfig::find_stanza(name.c_str(), type);
    // The first lookup found nothing, so there is one reference at most to give back, whichever
    // stanza is used.
    if (!s) s = QwConfig::find_stanza(QW_DEFAULT_STANZA, type);
    if (!s) return fallback;
    int prio = s->getInt("priority");
    s->rel_ref(who);
    return prio;
}

// The inputs of a step's system priority that come from the stanzas of its
// user, group and class, taken again from the configuration now in force;
// the priority itself is evaluated again when the step is next queued or
// rebalanced (the queues order by the value they filed it with).
void resetStanzaPriorities(cmStep& s) {
    // The step's present priority is passed as the fallback, so a step whose user, group or class
    // has neither its own nor a default stanza keeps what it had. The caller holds the step's
    // write lock.
    if (s.userRec && s.userRec->name)
        s.setUserPrio(stanzaPriority(string(s.userRec->name), config_type::USER, s.userPrio()));
    if (s.groupRec && s.groupRec->name)
        s.setGroupPrio(stanzaPriority(string(s.groupRec->name), config_type::GROUP, s.groupPrio()));
    if (s.classRec && s.classRec->name)
        s.setClassPrio(stanzaPriority(string(s.classRec->name), config_type::CLASS, s.classPrio()));
}

// Every machine the configuration writes has a record; each current one
// reads its stanza again and is finished for the daemon (cmInit), one
// machine lock at a time under MachineSync held shared.
void refreshConfiguredMachines(QwCluster& c) {
    const char* const where = "cm::init_params";
    // Looks up each configured name first, so that the walk below also meets machines that are new
    // in the files. The lookup's reference is dropped at once.
    for (const std::string& name : c.machines()) {
        if (Machine* m = Machine::get_machine(name.c_str()))
            m->rel_ref("virtual void cm::init_params()");
    }
    Machine::forEach([where](Machine& base) {
        auto* m = dynamic_cast<cmMachine*>(&base);
        // Machines that left the configuration have no stanza to read and are skipped;
        // reconfig_machines deals with them.
        if (!m || !m->isCurrent()) return;
        lockTraced(*m, where);
        m->reInit();
        string name = m->name();
        m->cmInit(name);
        unlockTraced(*m, where);
    });
}

std::string hostName() {
    // The buffer is zeroed and its last byte kept out of the call, so a name that was cut off
    // still ends in a null.
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "localhost";
    return buf;
}

}  // namespace

// ---------------------------------------------------------------- files and log

QwConfig* cm::allocateConfig() {
    return new QwConfig;
}

// Reads the files into a fresh object and installs it only when that succeeds; after a failure the
// configuration in force is untouched and the error text has been copied out before the object
// goes.
bool cm::readConfiguration(std::string* error) {
    QwConfig* next = allocateConfig();
    if (!next->readFiles(options_.configFile)) {
        if (error) *error = next->lastError().text();
        delete next;
        return false;
    }
    SemaphoreConfig& lock = SemaphoreConfig::process();
    // Readers of the configuration hold this semaphore, so the exchange waits for them. The old
    // object's reference is dropped after the release, which keeps its possible destruction out of
    // the locked stretch.
    lock.p("int cm::initialize(int, char**)");
    QwConfig* old = QwConfig::install(next);
    lock.v("int cm::initialize(int, char**)");
    if (old) old->rel_ref("int cm::initialize(int, char**)");

    QwCluster* c = QwConfig::this_cluster;
    // The order of preference is the name given as an option, this host's name if the
    // configuration knows it, the configured central manager, and at last the bare host name. The
    // result is never empty, since hostName falls back to "localhost".
    ownMachineName_ = options_.machineName;
    // The machine this runs on, as its master names it (an alternate that
    // took the role over is not the primary); else the primary.
    if (ownMachineName_.empty() && QwConfig::names_machine(hostName())) ownMachineName_ = hostName();
    if (ownMachineName_.empty() && c) ownMachineName_ = c->central_manager();
    if (ownMachineName_.empty()) ownMachineName_ = hostName();
    MachineQueue::setSenderName(ownMachineName_);
    return true;
}

// Unlike readConfiguration it takes no configuration semaphore: reconfig calls it with the
// semaphore already held. The own machine name is not worked out again, so it stays the same until
// the daemon restarts.
bool cm::rereadConfiguration() {
    QwConfig* next = allocateConfig();
    if (!next->readFiles(options_.configFile)) {
        dprintfx(dbg::ALWAYS, "%s: the configuration was not re-read: %s\n", cmName,
                 next->lastError().text().c_str());
        delete next;
        return false;
    }
    QwConfig* old = QwConfig::install(next);
    if (old) old->rel_ref("void cm::reconfig()");
    // The debug mask is taken over at once, so the lines logged by the rest of the reconfiguration
    // already follow the new setting.
    Printer::defPrinter().setDebugFlags(get_debugflags());
    return true;
}

void cm::form_logfilename(string& out) {
    QwCluster* c = QwConfig::this_cluster;
    // Without a cluster the name is empty, which openLog takes as the wish to log to stderr.
    out = c ? string(c->cm_log().c_str()) : string();
}

uint64_t cm::get_debugflags() {
    QwCluster* c = QwConfig::this_cluster;
    return c ? c->cm_debug() : 0;
}

int64_t cm::get_max_log_size() {
    QwCluster* c = QwConfig::this_cluster;
    return c ? c->max_cm_log() : 0;
}

int cm::get_max_logbuffer_size() {
    QwCluster* c = QwConfig::this_cluster;
    return c ? c->cm_log_buffer() : 0;
}

int cm::get_trunc_on_open() {
    QwCluster* c = QwConfig::this_cluster;
    return c && c->trunc_cm_log_on_open() ? 1 : 0;
}

bool cm::makeDirectories() {
    QwCluster* c = QwConfig::this_cluster;
    if (!c) return true;
    std::vector<std::string> dirs = {c->log_dir(), c->comm_dir()};
    // The directory of the configured log matters only when no log file was given as an option. A
    // bare file name has an empty parent and adds nothing.
    if (options_.logFile.empty()) {
        std::string log = c->cm_log();
        std::filesystem::path parent = std::filesystem::path(log).parent_path();
        if (!parent.empty()) dirs.push_back(parent.string());
    }
    for (const std::string& d : dirs) {
        if (d.empty()) continue;
        std::error_code ec;
        // A directory that is already there is no error, so the call can be repeated at every
        // start. The first one that cannot be made ends the loop with false.
        std::filesystem::create_directories(d, ec);
        if (ec) {
            dprintfx(dbg::ALWAYS, "%s: cannot make the directory %s: %s\n", cmName, d.c_str(),
                     ec.message().c_str());
            return false;
        }
    }
    return true;
}

bool cm::openLog() {
    Printer& p = Printer::defPrinter();
    // Set before the file is opened, so that the mask also applies to a message about a failed
    // open.
    p.setDebugFlags(get_debugflags());
    // Operators read a log by time; the bound keeps it from filling the disk.
    p.setTimestamps(true);
    std::string path = options_.logFile;
    if (path.empty()) {
        string configured;
        form_logfilename(configured);
        path = configured.str();
    }
    // Logging to stderr leaves logPath_ empty. dumpDirectory and reconfig read that as "no log
    // file": dumps go to the configured log directory and no size limit is set.
    if (path.empty() || path == "-") {
        p.useStream(stderr);
        logPath_.clear();
        return true;
    }
    if (!p.openFile(path, get_trunc_on_open() != 0)) {
        dprintfx(dbg::ALWAYS, "%s: cannot open the log file %s: %s\n", cmName, path.c_str(),
                 strerror(errno));
        return false;
    }
    p.setLimit(get_max_log_size());
    // A line is a buffered write: the cycle does not wait for the disk.
    p.setBuffered(true);
    logPath_ = path;
    return true;
}

// Dumps go beside the log that is really open, also when an option moved it. The fallback is the
// configured log directory, then the working directory, so the result is never empty.
std::string cm::dumpDirectory() const {
    if (!logPath_.empty()) {
        std::string dir = std::filesystem::path(logPath_).parent_path().string();
        return dir.empty() ? "." : dir;
    }
    QwCluster* c = QwConfig::this_cluster;
    return c && !c->log_dir().empty() ? c->log_dir() : ".";
}

std::string cm::dumpPath(const char* name) const {
    return dumpDirectory() + "/" + name;
}

FILE* cm::openDumpFile(const char* name) const {
    // In the daemon's own log directory, never through a link planted there.
    return open_dump_file(dumpPath(name));
}

void cm::installResolver() {
    configured_endpoints::install();
}

// Called at the end of config, after the configuration semaphore is released. A lookup that yields
// no cmMachine changes nothing, and the answer is 0 in either case.
int cm::init_cm() {
    // The own machine is the central manager's machine: it has been heard from.
    if (Machine* own = Machine::get_machine(ownMachineName_.c_str())) {
        if (auto* m = dynamic_cast<cmMachine*>(own)) m->setFlag(cmMachine::HEARD_FROM);
        own->rel_ref("virtual int cm::init_cm()");
    }
    return 0;
}

// ---------------------------------------------------------------- parameters

void cm::init_params() {
    const uint64_t P = dbg::PARAMS;
    if (const char* q = getenv("QRYHELPER_ENABLED")) {
        char* end = nullptr;
        errno = 0;
        long v = std::strtol(q, &end, 10);
        // The whole text must be a number equal to 1. "1x", an empty value and a number out of
        // range leave the switch alone, and nothing here turns it off again.
        if (errno == 0 && end != q && *end == '\0' && v == 1) qryhelper_enabled.store(1);
    }

    QwCluster* c = QwConfig::this_cluster;
    if (!c) return;
    listener_settings::apply(*this, *c);
    // The threads that apply the machines' reports, however many machines report.
    MachineQueue::setLocalThreads(static_cast<int>(c->getInt64("CM_REPORT_THREADS", 2)));
    dprintfx(P, "CM_report_threads = %d\n", MachineQueue::localThreads());
    FairShare::configure(c);
    if (QwConfig* cfg = QwConfig::current()) {
        // Comes before init_cluster_timers, which asks for this cluster's scale-across role to
        // decide about the polling timer.
        ScaleAcrossState::configureClusters(*cfg);
        cfg->rel_ref("virtual void cm::init_params()");
    }

    // Read first because it is the lower bound for the rescan and the parallel hold intervals
    // below, and the base of their defaults.
    const int D = c->min_cm_cycle_delay();
    min_cycle_delay.store(D);
    dprintfx(P, "Min_CM_cycle_delay = %d\n", D);
    dispatch_interval.store(c->max_cm_cycle_delay());
    dprintfx(P, "Max_CM_cycle_delay = %d\n", dispatch_interval.load());

    // Made once; a reconfiguration keeps the scheduler it finds.
    if (!scheduler) {
        scheduler = Scheduler::create(c->scheduler_type());
        api_scheduler = scheduler->isApi() ? 1 : 0;
        // An external scheduler gets no scheduler_init; api_scheduler remembers the choice for
        // later tests such as the one in reconfig.
        if (!scheduler->isApi()) scheduler->scheduler_init();
        // The reservation requests choose Kestrane resources through the placement.
        KestraneReservationSelect::install();
    }

    int rescan = c->rescan_queue_interval();
    // An interval shorter than the minimum cycle delay could not be kept. With a delay of 10, a
    // configured 5 becomes 30, while 10 is accepted as it is.
    if (rescan < D) {
        dprintfx(dbg::ALWAYS,
                 "Invalid Negotiator Rescan Queue Interval = %d specified, default will be used.\n",
                 rescan);
        rescan = timesD(D, 3);
    }
    rescan_interval = rescan;
    dprintfx(P, "CM Rescan Queue Interval = %d\n", rescan_interval);

    int hold = c->parallel_hold_interval();
    // The same bound with factor 5: with a delay of 10, a configured 8 becomes 50. The queue gets
    // its delay after the correction.
    if (hold < D) {
        hold = timesD(D, 5);
        dprintfx(dbg::ALWAYS,
                 "Negotiator Parallel Hold Interval not specified, default of %d will be used.\n",
                 hold);
    }
    setQueueDelay(assigned_queue, hold);
    dprintfx(P, "Negotiator Parallel Hold Interval = %d\n", hold);

    // One setting serves two queues, the finished steps and the reservations waiting to be
    // removed.
    int removeCompleted = c->remove_completed_interval();
    setQueueDelay(inactive_queue, removeCompleted);
    setQueueDelay(reservation_remove_queue, removeCompleted);
    dprintfx(P, "CM Remove Completed Interval = %d\n", removeCompleted);

    int rejectDefer = c->reject_defer_interval();
    setQueueDelay(reject_queue, rejectDefer);
    dprintfx(P, "CM Reject Defer Interval = %d\n", rejectDefer);

    loadavg_increment = c->loadavg_increment();
    dprintfx(P, "CM Loadavg Increment = %f\n", loadavg_increment);

    init_cluster_timers(*c);

    // A default is stored in the cluster object itself, so code that asks it for the expression
    // later finds one. The same is done for SYSPRIO below.
    if (!c->machprio()) {
        dprintfx(dbg::ALWAYS, "\"MACHPRIO\" expression not specified in config file\n");
        c->set_machprio(scan("MACHPRIO = 0 - (LoadAvg)"));
    }
    if (!c->sysprio()) {
        dprintfx(dbg::ALWAYS, "\"SYSPRIO\" expression not specified in config file\n");
        c->set_sysprio(scan("SYSPRIO = 0"));
    }

    refreshConfiguredMachines(*c);
    // The callers hold the Queues lock, under which the cycle reads them.
    ClusterResources::configure(c->floating_resources());
    // The running steps' kept charges name the records just read again.
    StepCharge::forgetAll();

    if (c->rxq_support()) {
        max_steps_running_per_machine = 64;
        dprintfx(dbg::ALWAYS,
                 "RXQ(init_params): max_steps_running_per_machine is being set to %d.\n",
                 max_steps_running_per_machine);
    }

    // The reservations' debug dump (category 0x400000), in the dump directory.
    print_cmReservation(dumpPath("CM.QwReservation").c_str());
}

void cm::init_cluster_timers(QwCluster& c) {
    const uint64_t P = dbg::PARAMS;
    int machineUpdate = c.machine_update_interval();
    // The timers take milliseconds, hence the conversion, while the log lines show the configured
    // seconds.
    monitor_machines.update_interval(periodMillis(machineUpdate));
    dprintfx(P, "Machine Update Interval = %d\n", machineUpdate);

    int sysprio = c.sysprio_recalculate_interval();
    rebalance.update_interval(periodMillis(sysprio));
    // A positive interval also wakes the rebalance thread, so that it need not sleep out the old
    // period first. With 0 it is not woken.
    if (sysprio > 0) rebalance.wakeup();
    dprintfx(P, "CM Recalculate sysprio Interval = %d\n", sysprio);

    if (ScaleAcrossState::isScaleAcrossMain()) {
        // The polling interval is applied on a scale-across main cluster alone; elsewhere the
        // timer keeps the value it had.
        int polling = c.local_cm_polling_interval();
        monitor_local_cms.update_interval(periodMillis(polling));
        dprintfx(P, "Local CM polling Interval = %d\n", polling);
    }

    // The Kestrane objects, made once, with their leftover cleaner.
    configureKestrane(c.kestrane_support(), &clean_ks_partitions, c.kestrane_bridge_messages());
}

// The start-up pass. It takes the configuration semaphore, the server path lock and the Queues
// lock in that order, the same as reconfig; a different order in one of the two could deadlock
// them against each other. The inner block ends the server path hold before the machine walks
// begin, while the semaphore is kept until the banner is logged.
int cm::config() {
    const char* fn = "virtual void cm::config()";
    SemaphoreConfig& cfg = SemaphoreConfig::process();
    cfg.p(fn);
    {
        TracedHold<> held(serverpath.lock(), HoldMode::EXCLUSIVE,
                          {" LOCK: Requested lock for serverpath in cm::config\n",
                           " LOCK: Acquired lock for serverpath in cm::config\n",
                           " LOCK: Released lock for serverpath in cm::config\n\n"});
        lockQueues("cm::config");

        init_params();
        // The share rates are computed on both branches; with fair share on, the changes are
        // logged as well.
        if (FairShare::isOn.load())
            fairShareConstants("cm::config");
        else
            cmFairShare::setRates();

        dprintfx(dbg::LOCKING, " LOCK: Released lock for config_lock in cm::config\n\n");
        unlockQueues("cm::config");
    }

    // The schedd limit and master-node exclusiveness each machine works with.
    Machine::forEach([](Machine& base) {
        auto* m = dynamic_cast<cmMachine*>(&base);
        if (!m || !m->isCurrent()) return;
        lockTraced(*m, "cm::config");
        // Kept as a copy in the record, so that reconfig_machines can later compare the old limit
        // with the new one.
        m->max_jobs_scheduled = m->get_max_jobs_scheduled();
        // The flag is set or cleared to match the stanza; reconfig_machines compares against it to
        // see whether the setting changed.
        if (m->get_master_node_exclusive())
            m->setFlag(cmMachine::MASTER_NODE_EXCLUSIVE);
        else
            m->clearFlag(cmMachine::MASTER_NODE_EXCLUSIVE);
        unlockTraced(*m, "cm::config");
    });

    // The cloud server path: the Queues lock, MachineSync and then one
    // machine lock at a time with "Cloudserverpath" inside it, the order the
    // server path keeps when it moves a machine on that path.
    lockQueues("cm::config");
    Machine::forEach([this](Machine& base) {
        auto* m = dynamic_cast<cmMachine*>(&base);
        if (!m || !m->isCurrent()) return;
        lockTraced(*m, "cm::config");
        if (m->onCloudServerPath()) {
            cloudserverpath.lock().p();
            // Answers false when the machine is on the list already, so a repeated pass does not
            // add it twice.
            if (cloudserverpath.do_enqueue(m, m))
                dprintfx(dbg::DISPATCH, "Put Machine %s into cloud server list\n",
                         m->name().c_str());
            else
                dprintfx(dbg::DISPATCH, "Machine %s already in cloud server list.\n",
                         m->name().c_str());
            cloudserverpath.lock().v();
        }
        unlockTraced(*m, "cm::config");
    });
    unlockQueues("cm::config");

    dprintfx(dbg::ALWAYS, "*************************************************\n");
    dprintfx(dbg::ALWAYS, "%s", bannerLine());
    dprintfx(dbg::ALWAYS, "*************************************************\n");
    dprintfx(dbg::ALWAYS, "\n");
    cfg.v(fn);
    // Runs after the semaphore is released and gives the own machine its heard-from mark.
    init_cm();
    return 0;
}

// ---------------------------------------------------------------- reconfiguration

void cm::reconfig() {
    const char* fn = "void cm::reconfig()";
    SemaphoreConfig& cfg = SemaphoreConfig::process();
    cfg.p(fn);
    TracedHold<> held(serverpath.lock(), HoldMode::EXCLUSIVE,
                      {" LOCK: Requested lock for serverpath in cm::reconfig\n",
                       " LOCK: Acquired lock for serverpath in cm::reconfig\n",
                       " LOCK: Released lock for serverpath in cm::reconfig\n\n"});
    lockQueues("cm::reconfig");
    // Stands before the files are read again, so the table is brought up to date while the old
    // configuration and the old share rates are still in force.
    if (FairShare::isOn.load() && fair_share_table) fair_share_table->update_ALL(fn);

    // Read now because this_cluster is replaced below; the value is compared with the new one near
    // the end.
    const int oldDstg = QwConfig::this_cluster ? QwConfig::this_cluster->dstg_scheduling() : 0;
    // What the main cluster is told when this cluster's role changes.
    const bool wasLocal = ScaleAcrossState::isScaleAcrossLocal();
    string oldClusterName;
    if (QwMCluster* own = QwMCluster::getMCluster()) {
        // The name is copied, since the object may go away once its reference is dropped.
        oldClusterName = own->name();
        own->rel_ref(fn);
    }

    dprintfx(dbg::ALWAYS, "Re reading config file\n");
    if (!rereadConfiguration()) {
        // Nothing of the new files is applied: every limit and setting keeps
        // the value it had.
        dprintfx(dbg::ALWAYS, "cm::reconfig: the old values stay in force.\n");
        // The early return has to undo the holds by hand, in the reverse of what follows on the
        // normal path's needs: the server path, the Queues lock, then the semaphore. The final
        // call of reconfigured is skipped too.
        held.release();
        unlockQueues("cm::reconfig");
        cfg.v(fn);
        return;
    }
    init_params();
    // A new bound on the log holds from now on (the file itself stays).
    if (!logPath_.empty()) Printer::defPrinter().setLimit(get_max_log_size());
    if (FairShare::isOn.load())
        fairShareConstants("cm::reconfig");
    else
        cmFairShare::setRates();

    // Released by hand before the record passes, which take machine locks and can be long. The
    // Queues lock and the semaphore stay held.
    held.release();

    reconfig_users();
    reconfig_groups();
    classpath.scan(&ClassRec::reconfig, nullptr, nullptr);
    reconfig_machines();

    // The external scheduler looks at every placed step again.
    if (api_scheduler) {
        // The steps are gathered first, each with a reference, because taking a step out of
        // assigned_queue and filing it again during the scan would change the queue under the
        // walk.
        std::vector<cmStep*> placed;
        assigned_queue.scan([&](Context* c) {
            if (auto* s = dynamic_cast<cmStep*>(c)) {
                s->get_ref(fn);
                placed.push_back(s);
            }
        });
        for (cmStep* s : placed) {
            cmStep::writeLock(s, fn, __LINE__);
            dequeue_step(s);
            enqueue_step(s);
            cmStep::unlock(s, fn, __LINE__);
            // Marked after the step's write lock has been given back.
            set_rescan_on(s, nullptr, nullptr);
            s->rel_ref(fn);
        }
    }

    // Every step takes the priorities of the stanzas now in force.
    {
        // Again a gathering pass first: the step locks are taken when the index walk is over, not
        // inside it, and the references keep the steps alive in between.
        BT_Path::NodePath p(0, 5);
        std::vector<cmStep*> steps;
        global_steppath.scan(p, [&](cmStep* s, void*, void*) {
            s->get_ref(fn);
            steps.push_back(s);
        });
        for (cmStep* s : steps) {
            cmStep::writeLock(s, fn, __LINE__);
            resetStanzaPriorities(*s);
            cmStep::unlock(s, fn, __LINE__);
            s->rel_ref(fn);
        }
    }

    const int newDstg = QwConfig::this_cluster ? QwConfig::this_cluster->dstg_scheduling() : 0;
    // Gets the old and the new setting side by side, so that the helper can tell a change from a
    // plain reread.
    DstgSchedHelper::theInstance()->reconfigured(oldDstg, newDstg);

    unlockQueues("cm::reconfig");
    cfg.v(fn);
    // Comes last, with the semaphore and the Queues lock released, and gets the role and the
    // cluster name from before the reread.
    reconfigured(wasLocal, oldClusterName);
}

void cm::reconfig_users() {
    const bool fs = FairShare::isOn.load() != 0;
    for (UserRec* u : bareListRecords(userpath)) {
        // Saved before readStanza overwrites the limit; the test for a raised limit further down
        // needs both values.
        const int oldRunning = u->max_steps_running;
        if (!u->readStanza()) {
            dprintfx(dbg::ALWAYS, "cm::reconfig: User stanza is NULL.\n");
            dprintfx(dbg::ALWAYS, "cm::reconfig: user %s keeps its limits.\n", u->name);
            // Without a stanza the rest of the round is skipped as well: the class limits, the
            // rescan and the check of the queued limit.
            continue;
        }
        dprintfx(dbg::PARAMS,
                 "reconfig:: UserRec %s, max_steps_queued=%d, max_steps_idle=%d, "
                 "max_steps_running=%d, max_total_tasks=%d\n",
                 u->name, u->max_steps_queued, u->max_steps_idle, u->max_steps_running,
                 u->max_total_tasks);
        dprintfx(dbg::RESERVATION,
                 "RES: cm::reconfig: UserRec %s, max_reservations = %d, cur_total_reservations = "
                 "%d\n",
                 u->name, u->max_reservations, u->cur_total_reservations);
        dprintfx(dbg::RESERVATION, "RES: cm::reconfig: UserRec %s, max_reservation_duration = %d\n",
                 u->name, u->max_reservation_duration);
        dprintfx(dbg::RESERVATION,
                 "RES: cm::reconfig: UserRec %s, max_reservation_expiration = %d\n", u->name,
                 i64toi32(u->max_reservation_expiration));
        if (fs)
            dprintfx(dbg::FAIRSHARE, "FAIRSHARE: cm::reconfig: UserRec %s, fair_shares = %d\n",
                     u->name, u->fair_shares);

        // The class records are listed once and used twice, for their limits here and for the
        // rescan below.
        std::vector<AuxClassRec*> classes = bareListRecords(u->uclasses);
        for (AuxClassRec* a : classes) {
            if (!a->readLimits()) {
                dprintfx(dbg::ALWAYS, "cm::reconfig: User substanza is NULL.\n");
                dprintfx(dbg::ALWAYS, "cm::reconfig: user %s keeps its limits in class %s.\n",
                         u->name, a->className());
            } else {
                dprintfx(dbg::PARAMS,
                         "reconfig:: AuxClassRec user %s class %s, max_steps_queued=%d, "
                         "max_steps_idle=%d, max_steps_running=%d, max_total_tasks=%d\n",
                         u->name, a->className(), a->max_steps_queued, a->max_steps_idle,
                         a->maxjobs, a->max_total_tasks);
            }
            // Runs whether or not the limits could be read. A record that was at its queued limit
            // is checked again, since a higher limit may make room.
            if (a->at_max_queued) a->check_maxqueued();
        }
        if (runningLimitRaised(oldRunning, u->max_steps_running, u->running_steps)) {
            dprintfx(dbg::DISPATCH, "Rescanning all steps for user %s\n", u->name);
            // Both queues of each class record are marked, so steps counted as queued and those
            // not queued get another look. Example: a user with 5 running steps whose limit goes
            // from 5 to 8.
            for (AuxClassRec* a : classes) {
                rescanAll(a->queued_queue);
                rescanAll(a->not_queued_queue);
            }
        }
        if (u->atMaxQueued()) u->check_maxqueued_user();
    }
}

void cm::reconfig_groups() {
    const bool fs = FairShare::isOn.load() != 0;
    for (GroupRec* g : bareListRecords(grouppath)) {
        // As for users, the old limit must be saved before the stanza is read. Unlike there, the
        // limits of the group's class records are not read here; the records serve for the rescan
        // alone.
        const int oldRunning = g->max_steps_running;
        if (!g->readStanza()) {
            dprintfx(dbg::ALWAYS, "cm::reconfig: Group stanza is NULL.\n");
            dprintfx(dbg::ALWAYS, "cm::reconfig: group %s keeps its limits.\n", g->name);
            continue;
        }
        dprintfx(dbg::PARAMS,
                 "reconfig:: GroupRec %s, max_steps_queued=%d, max_steps_idle=%d, "
                 "max_steps_running=%d, max_total_tasks=%d\n",
                 g->name, g->max_steps_queued, g->max_steps_idle, g->max_steps_running,
                 g->max_total_tasks);
        dprintfx(dbg::RESERVATION,
                 "RES: cm::reconfig: GroupRec %s, max_reservations = %d, cur_total_reservations = "
                 "%d\n",
                 g->name, g->max_reservations, g->cur_total_reservations);
        dprintfx(dbg::RESERVATION,
                 "RES: cm::reconfig: GroupRec %s, max_reservation_duration = %d\n", g->name,
                 g->max_reservation_duration);
        dprintfx(dbg::RESERVATION,
                 "RES: cm::reconfig: GroupRec %s, get_max_reservation_expiration = %d\n", g->name,
                 i64toi32(g->max_reservation_expiration));
        if (fs)
            dprintfx(dbg::FAIRSHARE, "FAIRSHARE: cm::reconfig: GroupRec %s, fair_shares = %d\n",
                     g->name, g->fair_shares);
        if (runningLimitRaised(oldRunning, g->max_steps_running, g->running_steps)) {
            dprintfx(dbg::DISPATCH, "Rescanning all steps for group %s\n", g->name);
            // The class records are listed only when a raised limit calls for a rescan.
            for (AuxClassRec* a : bareListRecords(g->gclasses)) {
                rescanAll(a->queued_queue);
                rescanAll(a->not_queued_queue);
            }
        }
        // Reached only when the stanza was read, so the check works with the new limit.
        if (g->atMaxQueued()) g->check_maxqueued_group();
    }
}

// Works in two passes. The walk over the machines updates each record under its lock and notes
// those that must go down; the loops after it take them down one by one, outside the walk. A noted
// machine carries a reference, because its lock is dropped between the passes.
void cm::reconfig_machines() {
    const char* const where = "cm::reconfig";
    QwCluster* c = QwConfig::this_cluster;
    const bool markRemoved = c && c->mark_removed_machines_down();
    std::vector<cmMachine*> toMarkDown;    // each with a reference
    std::vector<cmMachine*> scheddFenced;  // each with a reference
    Machine::forEach([&](Machine& base) {
        auto* m = dynamic_cast<cmMachine*>(&base);
        if (!m) return;
        lockTraced(*m, where);
        const bool current = m->isCurrent();
        // The mark is cleared here, so the next reconfiguration does not take the same machine
        // down again unless it has been heard from in the meantime.
        if (markRemoved && m->flagIsSet(cmMachine::HEARD_FROM) && !current) {
            m->clearFlag(cmMachine::HEARD_FROM);
            m->get_ref(where);
            toMarkDown.push_back(m);
        }
        // Tested for every cmMachine, also for one that is no longer configured, so a machine can
        // be in both lists.
        if (m->scheddFenced()) {
            m->get_ref(where);
            scheddFenced.push_back(m);
        }
        if (current) {
            // The new limit is compared with the scheduled jobs: with 20 scheduled and a limit
            // going from 20 to 30, all steps of this schedd are marked for rescan.
            const int old = m->max_jobs_scheduled;
            m->max_jobs_scheduled = m->get_max_jobs_scheduled();
            if (runningLimitRaised(old, m->max_jobs_scheduled, m->scheduled_jobs.getReal())) {
                dprintfx(dbg::DISPATCH, "Rescanning all steps for schedd %s\n", m->name().c_str());
                m->schedd_steppath.scan(
                    [](cmStep* s, void*, void*) { cm::set_rescan_on(s, nullptr, nullptr); });
            }
            const bool exclusive = m->get_master_node_exclusive() != 0;
            // Acts on a change only. The run classes then lose their rescan mark and both stamps,
            // so that conclusions drawn under the old setting are not carried over.
            if (exclusive != m->flagIsSet(cmMachine::MASTER_NODE_EXCLUSIVE)) {
                BT_Path::NodePath p(0, 5);
                for (RunClassRec* rc = m->runclasses.locate_first(p); rc;
                     rc = m->runclasses.locate_next(p)) {
                    rc->flags &= ~RunClassRec::RESCAN;
                    rc->run_stamp = 0;
                    rc->defer_stamp = 0;
                }
                if (exclusive)
                    m->setFlag(cmMachine::MASTER_NODE_EXCLUSIVE);
                else
                    m->clearFlag(cmMachine::MASTER_NODE_EXCLUSIVE);
            }
        }
        // A machine that is no longer configured is never wanted, so it leaves the list even if
        // its record still says it is on the cloud path.
        const bool wanted = current && m->onCloudServerPath();
        // The path's lock is held from the lookup to the change, so no other thread can add or
        // remove the machine in between. It is taken inside the machine's lock, in the same order
        // as in config.
        cloudserverpath.lock().p();
        bool listed = cloudserverpath.do_find(m) != nullptr;
        if (listed) m->rel_ref(nullptr);  // the lookup's reference
        if (wanted && !listed) {
            cloudserverpath.do_enqueue(m, m);
            dprintfx(dbg::DISPATCH, "Put Machine %s into cloud server list\n", m->name().c_str());
        } else if (!wanted && listed) {
            cloudserverpath.do_dequeue(m);
            dprintfx(dbg::DISPATCH, "Delete Machine %s from cloud server list\n",
                     m->name().c_str());
        }
        cloudserverpath.lock().v();
        unlockTraced(*m, where);
    });

    for (cmMachine* m : toMarkDown) {
        lockTraced(*m, where);
        dprintfx(dbg::ALWAYS, "cm::reconfig: machine %s is no longer configured; it is down.\n",
                 m->name().c_str());
        m->machine_down();
        unlockTraced(*m, where);
        m->rel_ref(where);
    }
    for (cmMachine* m : scheddFenced) {
        lockTraced(*m, where);
        // Asked again under the lock just retaken, since the schedd may have gone down since the
        // walk, for instance in the loop before.
        if (m->flagIsSet(cmMachine::SCHEDD_UP)) m->schedd_down();
        unlockTraced(*m, where);
        m->rel_ref(where);
    }
}

void cm::handleSighup() {
    // With no positive dispatch interval, the work is done right here in the calling thread.
    // Otherwise a flag is left for performPendingReconfig, which runs it in the dispatch thread.
    if (dispatch_interval.load() <= 0)
        reconfig();
    else
        setReconfigFlag(true);
    // The interval is read a second time because reconfig may have changed it: if it was 0 and the
    // new files say 60, the cycle is requested now.
    if (dispatch_interval.load() > 0) requestCycle("cm::handleSighup()");
}

bool cm::needsReconfig() {
    const char* fn = "bool cm::needsReconfig()";
    lock_read(reconfig_lock, reconfig_lock.name(), fn);
    // The value is copied under the read lock and returned after the release, so it may be out of
    // date by the time the caller looks at it.
    bool pending = reconfig_pending.load() != 0;
    lock_release(reconfig_lock, reconfig_lock.name(), fn);
    return pending;
}

void cm::setReconfigFlag(bool on) {
    const char* fn = "void cm::setReconfigFlag(bool)";
    lock_write(reconfig_lock, reconfig_lock.name(), fn);
    reconfig_pending.store(on ? 1 : 0);
    lock_release(reconfig_lock, reconfig_lock.name(), fn);
}

bool cm::performPendingReconfig() {
    if (!needsReconfig()) return false;
    dprintfx(dbg::DISPATCH, "Reconfig is pending, perform the reconfig in the dispatch thread.\n");
    // Cleared first, so that a SIGHUP that comes while the files are read
    // again asks for one more reconfiguration instead of being lost.
    setReconfigFlag(false);
    {
        // The inner block limits the suspension to the call of reconfig, which takes the
        // configuration semaphore itself; the suspension ends before true is returned.
        SemaphoreConfig::Suspend aside("bool cm::performPendingReconfig()");
        reconfig();
    }
    return true;
}

