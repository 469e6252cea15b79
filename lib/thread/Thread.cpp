/*
 * Starts detached threads and keeps the per-thread object that other code reaches through
 * running(). Both start() overloads pack the function, its arguments and the flag into a
 * ThreadStart and pass it to launch(), which creates the system thread on ThreadStart::main. That
 * function takes the Configuration lock shared, takes control if asked, runs the function and
 * undoes it all on the way out. A shared counter tracks the threads not yet ended. BlockingSection
 * lets a thread put down both locks around a wait.
 */
#include "thread/Thread.h"

#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

#include "log/Fatal.h"
#include "log/Log.h"
#include "thread/ThreadControl.h"

ThreadAttrs Thread::default_attrs;

namespace {
const char* const kStartOne =
    "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)";
const char* const kStartTwo =
    "static int Thread::start(ThreadAttrs&, void (*)(void*, void*), void*, void*, int, char*)";
const char* const kThreadMain = "static void* ThreadStart::main(void*)";

std::atomic<int> g_running{0};
std::atomic<int> g_nextId{0};

thread_local Thread* t_running = nullptr;    // a thread started here
// Made by running() for a thread that did not come through ThreadStart::main, and deleted when
// that thread ends; t_running by contrast does not own its object, main does.
thread_local std::unique_ptr<Thread> t_own;  // any other thread's object

// Injected start failures, by thread name ("" stands for every thread).
struct FailureRules {
    std::mutex m;
    std::map<std::string, int> byName;
};
FailureRules& failures() {
    static FailureRules f;
    return f;
}

// A rule for the exact name wins over the one under "". With rules "a" = -99 and "" = -11, thread
// "a" gets -99 and "b" gets -11; 0 means no failure.
int injectedFailure(const std::string& name) {
    FailureRules& f = failures();
    std::lock_guard<std::mutex> g(f.m);
    if (f.byName.empty()) return 0;
    auto it = f.byName.find(name);
    if (it != f.byName.end()) return it->second;
    it = f.byName.find(std::string());
    return it != f.byName.end() ? it->second : 0;
}

std::string errorText(int err) {
    char buf[256];
    // The GNU form: answers a pointer to the text, in buf or static.
    return std::string(strerror_r(err, buf, sizeof buf));
}
}  // namespace

struct ThreadStart {
    Thread* thread;
    void (*fn1)(void*) = nullptr;
    void (*fn2)(void*, void*) = nullptr;
    void* arg1 = nullptr;
    void* arg2 = nullptr;
    int flag = 0;

    static void* main(void* p);
    // The start of a new thread named name (none for null); null when there
    // is no memory for it.
    static ThreadStart* make(const char* name, int id);
};

ThreadStart* ThreadStart::make(const char* name, int id) {
    try {
        return new ThreadStart{new Thread(name ? name : "", id)};
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* ThreadStart::main(void* p) {
    std::unique_ptr<ThreadStart> st(static_cast<ThreadStart*>(p));
    std::unique_ptr<Thread> self(st->thread);
    self->handle_ = pthread_self();
    t_running = self.get();
    if (!self->name_.empty()) {
        // The system keeps 15 characters; enough to tell threads apart in a debugger.
        std::string shortName = self->name_.substr(0, 15);
        pthread_setname_np(pthread_self(), shortName.c_str());
    }
    // Runs also when the thread is cancelled (the unwinding calls destructors).
    struct Cleanup {
        // Declared after self and st, so it runs before them: the Thread object still exists until
        // t_running is cleared. The count therefore drops slightly before the thread is really
        // gone.
        ~Cleanup() {
            ThreadControl::lose();
            SemaphoreConfig::process().releaseAll(kThreadMain);
            t_running = nullptr;
            g_running.fetch_sub(1);
        }
    } cleanup;
    // Configuration first, control second, the same order in which BlockingSection takes them
    // back.
    SemaphoreConfig::process().pr(kThreadMain);
    if (st->flag & Thread::RUN_IN_CONTROL) ThreadControl::gain();
    try {
        if (st->fn1)
            st->fn1(st->arg1);
        else
            st->fn2(st->arg1, st->arg2);
    } catch (const std::exception& e) {
        QW_FATAL("thread %s ended by an exception: %s", self->name_.c_str(), e.what());
    }
    return nullptr;
}

int Thread::launch(ThreadAttrs& attrs, ThreadStart* start, const char* where) {
    std::unique_ptr<ThreadStart> st(start);
    std::unique_ptr<Thread> thread(st->thread);
    int rc = injectedFailure(thread->name_);
    // Counted before the thread exists, because a short-lived one may run its Cleanup and subtract
    // itself before pthread_create returns.
    int count = g_running.fetch_add(1) + 1;
    if (rc == 0) {
        pthread_attr_t pa;
        int err = pthread_attr_init(&pa);
        if (err == 0) err = pthread_attr_setdetachstate(&pa, PTHREAD_CREATE_DETACHED);
        if (err == 0 && attrs.stacksize > 0) err = pthread_attr_setstacksize(&pa, attrs.stacksize);
        if (err == 0) {
            pthread_t h;
            // Released before the call, since the new thread may delete the object at once. st
            // keeps its pointer until success is known, so on failure st->thread is still valid
            // and is taken back.
            thread.release();  // the new thread owns both from here
            err = pthread_create(&h, &pa, &ThreadStart::main, st.get());
            if (err == 0)
                st.release();
            else
                thread.reset(st->thread);
        }
        pthread_attr_destroy(&pa);
        // pthread calls return a positive error number; negated, it cannot be mistaken for a
        // thread id, so 11 becomes -11.
        if (err != 0) rc = -err;
    }
    if (rc < 0) {
        // Takes back the early count: with 3 threads running it went to 4 and returns to 3, the
        // number logged.
        count = g_running.fetch_sub(1) - 1;
        if (rc != START_FAILED)
            dprintfx(dbg::ALWAYS,
                     "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                     where, count, errorText(-rc).c_str());
        return rc;
    }
    if (Printer::defPrinter().debugFlags() & dbg::THREAD)
        dprintfx(dbg::ALWAYS, "%s: Allocated new thread, running thread count = %d\n", where,
                 count);
    return rc;
}

int Thread::start(ThreadAttrs& attrs, void (*fn)(void*), void* arg, int flag, const char* name) {
    if (!fn) return START_FAILED;
    // The id is used up even if the start fails: after 0 succeeds and 1 is refused, the next
    // thread gets 2.
    int id = g_nextId.fetch_add(1);
    ThreadStart* st = ThreadStart::make(name, id);
    if (!st) return START_FAILED;
    st->fn1 = fn;
    st->arg1 = arg;
    st->flag = flag;
    int rc = launch(attrs, st, kStartOne);
    return rc < 0 ? rc : id;
}

int Thread::start(ThreadAttrs& attrs, void (*fn)(void*, void*), void* arg1, void* arg2, int flag,
                  const char* name) {
    if (!fn) return START_FAILED;
    int id = g_nextId.fetch_add(1);
    ThreadStart* st = ThreadStart::make(name, id);
    if (!st) return START_FAILED;
    st->fn2 = fn;
    st->arg1 = arg1;
    st->arg2 = arg2;
    st->flag = flag;
    int rc = launch(attrs, st, kStartTwo);
    return rc < 0 ? rc : id;
}

int Thread::running_thread_count() {
    return g_running.load();
}

Thread* Thread::running() {
    if (t_running) return t_running;
    if (!t_own) t_own.reset(new Thread("", -1));
    return t_own.get();
}

void Thread::gainControl() {
    ThreadControl::gain();
}
void Thread::loseControl() {
    ThreadControl::lose();
}
bool Thread::hasControl() {
    return ThreadControl::held();
}

int Thread::peerVersionOr212() {
    // Reads without creating an object, unlike running().
    Thread* t = t_running ? t_running : t_own.get();
    if (!t) return DEFAULT_PEER_VERSION;
    return t->context_.peerVersion().value_or(DEFAULT_PEER_VERSION);
}

uint32_t Thread::currentRouteFlag() {
    Thread* t = t_running ? t_running : t_own.get();
    return t ? t->context_.routeFlag() : 0;
}

void Thread::failStarts(const char* name, int rc) {
    FailureRules& f = failures();
    std::lock_guard<std::mutex> g(f.m);
    // A value of 0 or more is stored as START_FAILED, because launch() recognises failure by a
    // negative number.
    f.byName[name ? name : ""] = rc < 0 ? rc : START_FAILED;
}

void Thread::clearStartFailures() {
    FailureRules& f = failures();
    std::lock_guard<std::mutex> g(f.m);
    f.byName.clear();
}

BlockingSection::BlockingSection(const char* caller) : hadControl_(ThreadControl::held()) {
    if (hadControl_) ThreadControl::lose();
    suspend_.emplace(caller);
}

BlockingSection::~BlockingSection() {
    // Reset by hand: left to the member's own destruction, the Configuration lock would come back
    // only after control.
    suspend_.reset();
    if (hadControl_) ThreadControl::gain();
}
