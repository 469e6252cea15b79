/*
 * Runs one attempt of a transaction and keeps its reference count. reExecute fixes the order of
 * the virtual steps, and a subclass supplies the work and the route flag, from which the log lines
 * derive number and name. The count starts at 0, so a holder calls get_ref before any rel_ref; a
 * release without one gives -1 and aborts.
 */
#include "trans/TransAction.h"

#include "log/Fatal.h"
#include "log/Log.h"
#include "thread/ThreadControl.h"
#include "trans/AllCommands.h"

TransAction::TransAction() : refLock_(1, 0, 0) {}

TransAction::~TransAction() = default;

int TransAction::enableRoute(Element*) {
    return 1;
}

int TransAction::remoteVersion() {
    return 212;
}

void TransAction::set_thread_control() {
    ThreadControl::gain();
}

Vector<int>* TransAction::specificationVector() {
    return nullptr;
}

int TransAction::get_ref(const char*) {
    refLock_.p();
    // Load and store are separate steps: without the lock two callers could both read 3 and both
    // store 4.
    int n = refCount_.load(std::memory_order_relaxed) + 1;
    refCount_.store(n, std::memory_order_relaxed);
    refLock_.v();
    return n;
}

int TransAction::rel_ref(const char* label) {
    refLock_.p();
    int n = refCount_.load(std::memory_order_relaxed) - 1;
    refCount_.store(n, std::memory_order_relaxed);
    refLock_.v();
    if (n < 0)
        QW_FATAL("Transaction[%p] reference count below zero (%d), label %s",
                 static_cast<void*>(this), n, label ? label : "(none)");
    // refLock_ is a member, so it has to be released before the delete; n is a local and outlives
    // the object.
    if (n == 0) delete this;
    return n;
}

int TransAction::display_ref() const {
    return refCount_.load(std::memory_order_relaxed);
}

void TransAction::log_trans_start() {
    const AllCommands number = transaction_of(routeFlag());
    dprintfx(dbg::PARAMS, "Transaction %s (%d) started, route flag 0x%08x.\n",
             transaction_name(number), number_of(number), routeFlag());
}

void TransAction::log_trans_end() {
    const AllCommands number = transaction_of(routeFlag());
    dprintfx(dbg::PARAMS, "Transaction %s (%d) ended, status %d.\n", transaction_name(number),
             number_of(number), status_);
}

int TransAction::reExecute() {
    set_thread_control();
    log_trans_start();
    do_command();
    log_trans_end();
    return 1;
}
