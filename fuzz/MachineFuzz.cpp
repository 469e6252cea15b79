// Machine records: a list of them in either form (as queries and peers
// send them), or one report read into the record the receiver holds, led by
// the machine's group instance as a startd sends it.
#include "ListFuzz.h"
#include "model/QwMachine.h"
#include "model/QwMachineGroup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qwfuzz::setUp();
    uint8_t selector = qwfuzz::takeSelector(data, size);
    if (!(selector & 0x80)) {
        ContextList<QwMachine> list;
        qwfuzz::fuzzList(list, data, size, selector);
        return 0;
    }
    // A startd report into the held record: group instance, then machine.
    qwfuzz::setPeerVersion(qwfuzz::peerVersionFor(selector));
    auto* held = new QwMachine;
    held->get_ref("fuzz");
    for (int round = 0; round < ((selector & 64) ? 2 : 1); ++round) {
        qwfuzz::Input in(data, size, true);
        QwStream& s = in.stream();
        if (selector & 4) {
            Element* instance = nullptr;
            if (!Element::route_decode(s, instance)) continue;
            Element::discard(instance);
        }
        Element* target = held;
        Element::route_decode(s, target);
        held->scrubAdapterList();
    }
    held->rel_ref("fuzz");
    return 0;
}
