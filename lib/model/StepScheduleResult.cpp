/*
 * Keeps two thread-local values, the current result and the current machine name, and files what a
 * check records under that name in that result. A Scope swaps the result in and puts both values
 * back when it ends, so scopes can nest. The schedule phase is separate: one value for the whole
 * process, not one per thread.
 */
#include "model/StepScheduleResult.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {

thread_local StepScheduleResult* tlsResult = nullptr;
thread_local string tlsMachine;

string& machineName() {
    return tlsMachine;
}

}  // namespace

StepScheduleResult::Scope::Scope(StepScheduleResult& r)
    : previous_(tlsResult), previousMachine_(machineName()) {
    // The machine name is saved but not reset: until setupMachineScheduleResult runs, records go
    // under the outer scope's name.
    tlsResult = &r;
}

StepScheduleResult::Scope::~Scope() {
    tlsResult = previous_;
    machineName() = previousMachine_;
}

StepScheduleResult* StepScheduleResult::current() {
    return tlsResult;
}

namespace {
// Written and read by the dispatch thread only.
std::atomic<int> schedulePhase{0};
}  // namespace

int StepScheduleResult::currentSchedulePhase() {
    return schedulePhase.load(std::memory_order_relaxed);
}

void StepScheduleResult::setCurrentSchedulePhase(int phase) {
    schedulePhase.store(phase, std::memory_order_relaxed);
}

void StepScheduleResult::setupMachineScheduleResult(const string& machine) {
    machineName() = machine;
}

void StepScheduleResult::storeMachineResult(int msg, const char* fmt, ...) {
    StepScheduleResult* r = tlsResult;
    if (!r) return;
    va_list ap;
    va_start(ap, fmt);
    // Measuring the text uses up ap, so the pass that writes it needs its own copy.
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::vector<char> buf(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
    if (n > 0) vsnprintf(buf.data(), buf.size(), fmt, again);
    va_end(again);
    // Creates the entry on first use; a later message replaces the earlier one but leaves tasksMet
    // alone.
    MachineResult& slot = r->results_[machineName()];
    slot.msg = msg;
    slot.text = string(buf.data());
}

void StepScheduleResult::storeMachineTasksMet(int tasks) {
    StepScheduleResult* r = tlsResult;
    if (!r) return;
    r->results_[machineName()].tasksMet = tasks;
}

const StepScheduleResult::MachineResult* StepScheduleResult::machineResult(
    const string& machine) const {
    auto it = results_.find(machine);
    return it == results_.end() ? nullptr : &it->second;
}
