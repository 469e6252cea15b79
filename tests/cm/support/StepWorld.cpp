/*
 * Builds a private configuration and a cm object, decodes simulated jobs into it and takes
 * everything down again by reference counts. The constructor writes and installs the configuration
 * before it creates the daemon; receive then decodes jobs and admit files them and prepares their
 * steps. Jobs are released while the daemon's indexes still exist, and the configuration goes
 * after the daemon. Separate helpers redirect TMPDIR and collect the lines of the default printer,
 * each undoing its change on destruction.
 */
#include "cm/support/StepWorld.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "cm/daemon/cm.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/support/DaemonRecords.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "peers/RawRecord.h"

namespace steptest {

std::string standardStanzas() {
    return "alice: type = user\npriority = 7\n"
           "default: type = user\npriority = 1\n"
           "chem: type = group\npriority = 3\n"
           "default: type = group\npriority = 2\n"
           "short: type = class\npriority = 11\n"
           "default: type = class\npriority = 4\n";
}

DyingWorldsDir::DyingWorldsDir() : dir_("qwdeath") {
    if (const char* t = std::getenv("TMPDIR")) {
        // Copied at once, because the setenv below may invalidate the pointer getenv returned.
        saved_ = t;
        hadTmp_ = true;
    }
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
}

DyingWorldsDir::~DyingWorldsDir() {
    // hadTmp_ keeps a variable that was unset apart from one that was set, so the former is
    // removed again.
    if (hadTmp_)
        ::setenv("TMPDIR", saved_.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

StepWorld::StepWorld(const std::string& globals, const std::string& stanzas) : dir_("qwstep") {
    std::string path = dir_.file("quern.cfg");
    {
        // The inner scope closes the file, and so flushes it, before readFiles opens it.
        std::ofstream out(path);
        out << "LOCAL_DIR = " << dir_.file("local") << "\n" << globals << "\n";
        if (globals.find("SYSPRIO") == std::string::npos) out << "SYSPRIO = 0\n";
        out << stanzas;
    }
    auto* cfg = new QwConfig;
    // On failure the error text is kept, ok_ stays false and the configuration installed before
    // remains. The daemon is still created, so daemon() can be dereferenced even then.
    if (!cfg->readFiles(path)) {
        error_ = cfg->lastError().text();
        delete cfg;
    } else {
        if (QwConfig* old = QwConfig::install(cfg)) old->rel_ref("StepWorld");
        config_ = cfg;
        ok_ = true;
    }
    cmMachine::registerFactories();
    cmStep::registerFactory();
    cmJob::registerFactory();
    daemon_ = std::make_unique<cm>();
}

StepWorld::~StepWorld() {
    for (cmJob* job : held_) release(job);
    held_.clear();
    // The class, user and group records live as long as the daemon's lists:
    // they go with this world.
    cmtest::releaseClassUserGroupRecords(*daemon_);
    daemon_.reset();
    // Null when the configuration was refused; then there is nothing of this world's to uninstall.
    if (config_) {
        QwConfig* old = QwConfig::install(nullptr);
        if (old) old->rel_ref("StepWorld");
    }
}

// Takes the job out of the index and lets its steps go, the last of which
// takes the job with it.
void StepWorld::release(cmJob* job) {
    string key = job->name();
    daemon_->jobpath.dequeue(&key);
    daemon_->inactive_queue.dequeue(job);
    // The steps are listed first, since letting one go may change the job's own list.
    std::vector<Step*> steps;
    for (UiLink<Step>* l = job->steps().first(); l && l->element; l = l->next)
        steps.push_back(l->element);
    // This temporary reference keeps the job alive while its steps go, after the world's own
    // reference has been dropped.
    job->get_ref("StepWorld::release");
    job->rel_ref("StepWorld");  // this world's reference
    for (Step* s : steps) {
        // Read before the release, as the step may be gone after it. A step with a jobRec gives
        // back the reference admit took; one that was merely received has none from this world, so
        // it gets one and loses it again, which lets the count reach zero and free it.
        bool admitted = static_cast<cmStep*>(s)->jobRec != nullptr;
        if (!admitted) s->get_ref("StepWorld::release");
        s->rel_ref(admitted ? "StepWorld" : "StepWorld::release");
    }
    job->rel_ref("StepWorld::release");
}

std::vector<cmJob*> StepWorld::receive(const std::vector<qwpeers::SimJob>& specs) {
    std::vector<cmJob*> jobs;
    qwpeers::MemoryReader reader(qwpeers::jobNewBytes(specs));
    QwStream& s = reader.stream();
    s.decode();
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) {
            ADD_FAILURE() << "the payload did not decode";
            break;
        }
        // An integer element closes the payload, so this is the normal way out of the loop. Jobs
        // decoded before a failure are still returned and held.
        if (e->type() == QW_INTEGER) {
            e->deallocate();
            break;
        }
        auto* job = dynamic_cast<cmJob*>(e);
        if (!job) {
            ADD_FAILURE() << "an element of the payload is no cmJob";
            Element::discard(e);
            break;
        }
        job->get_ref("StepWorld");
        held_.push_back(job);
        jobs.push_back(job);
    }
    return jobs;
}

// Call it once per job: each call adds a reference to every step, and release gives back one.
void StepWorld::admit(const std::vector<cmJob*>& jobs) {
    for (cmJob* job : jobs) {
        string key = job->name();
        daemon_->jobpath.enqueue(job, &key);
        for (UiLink<Step>* l = job->steps().first(); l && l->element; l = l->next) {
            auto* s = static_cast<cmStep*>(l->element);
            s->initialize();
            s->recordJobKey();
            // What the step index would hold.
            s->get_ref("StepWorld");
        }
    }
}

std::vector<cmJob*> StepWorld::admitted(const std::vector<qwpeers::SimJob>& specs) {
    std::vector<cmJob*> jobs = receive(specs);
    admit(jobs);
    return jobs;
}

// Counts from 0; an index past the last step gives null.
cmStep* StepWorld::step(cmJob* job, int i) {
    UiLink<Step>* l = job->steps().first();
    while (l && i-- > 0) l = l->next;
    return l ? dynamic_cast<cmStep*>(l->element) : nullptr;
}

Lines::Lines(uint64_t flags) : saved_(Printer::defPrinter().debugFlags()) {
    Printer::defPrinter().setDebugFlags(flags);
    Printer::defPrinter().setSink([this](uint64_t, std::string_view line) {
        // Lines may arrive from several threads, so the sink and the readers share this mutex.
        std::lock_guard<std::mutex> g(m_);
        lines_.emplace_back(line);
    });
}

Lines::~Lines() {
    // The sink refers to this object and must be gone before the members are. It is cleared, not
    // put back to an earlier one, so keep a single Lines alive at a time.
    Printer::defPrinter().setSink({});
    Printer::defPrinter().setDebugFlags(saved_);
}

int Lines::count(const std::string& text) const {
    std::lock_guard<std::mutex> g(m_);
    int n = 0;
    // Counts lines, not occurrences: a line that holds the text twice adds 1.
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
}

std::vector<std::string> Lines::all() const {
    std::lock_guard<std::mutex> g(m_);
    return lines_;
}

}  // namespace steptest
