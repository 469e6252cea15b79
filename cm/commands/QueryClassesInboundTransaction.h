// The class query (119): the slots each class has in the cluster, free and
// at most, with the reasons fewer are free, answered on the request's
// stream as four lists (names, maximum, free, constraints) and the ending
// integer. Runs holding the thread-control lock; takes "MachineSync" for
// read, one machine's shared lock at a time and, inside it, "classpath"
// for read.
#pragma once

#include "cm/commands/ClassSlots.h"
#include "trans/InboundTransAction.h"

class QueryParms;
class cmMachine;

class QueryClassesInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    ~QueryClassesInboundTransaction() override;
    void do_command() override;

    // The machine's classes added to the lists; the caller holds the
    // machine's shared lock. classes (with filter) limits the classes.
    static void AddMachineClasses(cmMachine& machine, ClassSlotLists& lists,
                                  const Vector<string>* filter);

  private:
    ClassSlotLists lists_;
};
