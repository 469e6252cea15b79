#include "trans/CommandTable.h"

bool CommandTable::registerCommand(int number, const char* name, RunFn run) {
    if (number < 0 || number > kMaxNumber) return false;
    if (static_cast<size_t>(number) >= entries_.size())
        entries_.resize(static_cast<size_t>(number) + 1);
    Entry& e = entries_[static_cast<size_t>(number)];
    e.name = name;
    e.run = run;
    return true;
}

const CommandTable::Entry& CommandTable::entry(int number) const {
    static const Entry empty;
    if (number < 0 || static_cast<size_t>(number) >= entries_.size()) return empty;
    return entries_[static_cast<size_t>(number)];
}

int CommandTable::count() const {
    int n = 0;
    for (const Entry& e : entries_)
        if (e.run) ++n;
    return n;
}

void CommandTable::clear() {
    entries_.clear();
}
