// A machine's consumable resource list.
#include "ListFuzz.h"
#include "model/QwResource.h"

// The selector byte comes off first, so fuzzList gets the remaining bytes as the list's record.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qwfuzz::setUp();
    const uint8_t selector = qwfuzz::takeSelector(data, size);
    QwResourceList list;
    qwfuzz::fuzzList(list, data, size, selector);
    return 0;
}
