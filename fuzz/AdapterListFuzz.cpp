// A machine's adapter list: every adapter kind, managers with their managed
// adapters, as a startd's report carries it.
#include "ListFuzz.h"
#include "model/QwAdapter.h"
#include "model/QwRecordList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qwfuzz::setUp();
    const uint8_t selector = qwfuzz::takeSelector(data, size);
    QwRecordList<QwAdapter> list;
    qwfuzz::fuzzList(list, data, size, selector);
    return 0;
}
