// The machines of a step, each with its Status there: received machines are
// made from their name (lookup flag 0) or are the program's own machine
// records of that name (lookup flag set).
#pragma once

#include "model/AttributedList.h"
#include "model/QwMachine.h"
#include "model/Status.h"

template <>
struct AttributedListTraits<QwMachine> {
    // A new machine record named by the key, outside the machine index.
    static QwMachine* allocate(Element* key);
    // The machine of the key's name that the program holds, with a reference.
    static QwMachine* locate(Element* key);
};

class MachineStatusList : public AttributedList<QwMachine, Status> {
  public:
    QW_Type sub_type() const override;
    const char* type_name() const override { return "MachineStatusList"; }
};
