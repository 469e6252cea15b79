/*
 * Creates the scheduler for a configured type and records when machines change; the other hooks do
 * nothing here. The caller owns the object create returns.
 */
#include "cm/Scheduler.h"

#include "cm/API_scheduler.h"
#include "cm/Hard.h"
#include "cm/HoldandDefer.h"
#include "cm/cmMachine.h"
#include "log/Log.h"
#include "thread/Clock.h"

std::vector<string> SchedulingReasons::reasons(2);

Scheduler::Scheduler(int type) : type_(type) {}

Scheduler::~Scheduler() = default;

Scheduler* Scheduler::create(int configuredType) {
    if (configuredType == API) {
        dprintfx(dbg::ALWAYS,
                 "The API scheduler will be used, the bitmap is currently %d bit long .n",
                 INITIAL_BITS);
        return new API_scheduler();
    }
    if (configuredType == BACKFILL) {
        dprintfx(dbg::ALWAYS,
                 "The BACKFILL scheduler will be used, the bitmap is currently %d bit long .\n",
                 INITIAL_BITS);
        return new Hard();
    }
    // Any value other than API or BACKFILL ends up here, an unknown one included, so create never
    // answers null.
    dprintfx(dbg::ALWAYS, "The Hold_and_Defer scheduler will be used.\n");
    return new HoldandDefer();
}

void Scheduler::scheduler_init() {}

void Scheduler::inform_changes(cmMachine* machine) {
    const int64_t now = Clock::now();
    // Stored before the null test, so a call without a machine still marks the domain as changed.
    // With a machine, both times are the same value.
    domain_changed_time.store(now);
    if (!machine) return;
    machine->changed_time = now;
    dprintfx(dbg::DISPATCH,
             "inform_changes: machine %s has changes which cause bit map to be refreshed, time is "
             "%d\n",
             machine->name().c_str(), static_cast<int>(now));
}

void Scheduler::manage_wallclockqueue(cmStep*) {}

void Scheduler::addMachine(int, cmMachine&) {}
