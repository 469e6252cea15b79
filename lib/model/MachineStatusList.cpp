/*
 * Supplies the list's two ways from a received key to a machine, a new record or one already held;
 * both answer null when the key gives no name.
 */
#include "model/MachineStatusList.h"

namespace {
string keyName(Element* key) {
    string name;
    if (key && key->type() == QW_STRING) key->to_string(name);
    return name;
}
}  // namespace

QwMachine* AttributedListTraits<QwMachine>::allocate(Element* key) {
    string name = keyName(key);
    if (name.empty()) return nullptr;
    auto* machine = new QwMachine;
    machine->setName(name);
    return machine;
}

QwMachine* AttributedListTraits<QwMachine>::locate(Element* key) {
    string name = keyName(key);
    if (name.empty()) return nullptr;
    Machine* found = Machine::find_machine(name.c_str(), 1);
    auto* machine = dynamic_cast<QwMachine*>(found);
    // A record of another class is answered as null, so its reference must be given back here.
    if (!machine && found) found->rel_ref("QwMachine* AttributedListTraits<QwMachine>::locate(Element*)");
    return machine;
}

QW_Type MachineStatusList::sub_type() const {
    return model_type::MACHINE_STATUS_LIST;
}
