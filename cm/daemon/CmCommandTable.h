// The central manager's command table: an entry per transaction number the
// daemon answers, naming the handler class whose driver answers it, the work
// the dispatch thread does for a report of that number that a handler queued
// as pending work, and the role its sender must hold. The entries are made from the rows
// of CmCommandTable.cpp, where a new handler is one row. The framework's
// table (CommandTable) is filled from them before the listeners start; the
// dispatch thread, the sender check and the tests look numbers up here.
#pragma once

#include <span>

#include "security/SenderRole.h"
#include "trans/AllCommands.h"
#include "trans/CommandTable.h"

class cmStep;

struct CmCommand {
    AllCommands number{};
    CommandTable::RunFn run = nullptr;  // the handler class's driver
    // What the dispatch thread applies for a report of this number queued
    // by its handler (the step's reference is the caller's); null when the
    // number is never queued.
    void (*pending)(cmStep* step) = nullptr;
    // Who may send the number: checked on the conversation's verified
    // identity before the handler runs (cm::admitConversation).
    SenderRole sender = SenderRole::Machine;
};

// Every number the daemon answers, in the order they are registered (a
// remote form right after its local twin).
std::span<const CmCommand> cmCommandRows();
// The row of a number; null when the daemon does not answer it.
const CmCommand* findCmCommand(AllCommands number);
const CmCommand* findCmCommand(int number);
// Registers every row in the table under its number's name.
void registerCmCommands(CommandTable& table);
