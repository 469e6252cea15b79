/*
 * Diverts the default printer's lines into a vector that tests can search, and gives machine tests
 * records whose references are dropped at teardown.
 */
#include "cm/support/MachineTestSupport.h"

#include "cm/records/cmMachine.h"
#include "log/Log.h"

namespace machtest {

Capture::Capture(uint64_t flags) : saved_(Printer::defPrinter().debugFlags()) {
    Printer::defPrinter().setDebugFlags(flags);
    Printer::defPrinter().setSink([this](uint64_t, std::string_view line) {
        std::lock_guard<std::mutex> g(mutex_);
        lines_.emplace_back(line);
    });
}

Capture::~Capture() {
    // The sink holds this, so it goes before the mutex and the lines are destroyed.
    Printer::defPrinter().setSink({});
    Printer::defPrinter().setDebugFlags(saved_);
}

int Capture::count(const std::string& text) const {
    std::lock_guard<std::mutex> g(mutex_);
    int n = 0;
    // Counts lines, not occurrences: a line with the text twice adds 1.
    for (const std::string& l : lines_) n += l.find(text) != std::string::npos;
    return n;
}

void MachineFixture::SetUp() {
    cmMachine::registerFactories();
}

void MachineFixture::TearDown() {
    for (Context* c : held_) c->rel_ref("test");
    held_.clear();
}

cmMachine* MachineFixture::make(const char* name) {
    auto* m = new cmMachine;
    m->setName(name);
    m->get_ref("test");
    held_.push_back(m);
    return m;
}

}  // namespace machtest
