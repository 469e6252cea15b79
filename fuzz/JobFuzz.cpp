// A JobNew payload: job records (with their steps, nodes, tasks and
// requirements) up to the end marker, each job checked as it is read.
#include <vector>

#include "FuzzInput.h"
#include "model/Job.h"
#include "model/Step.h"
#include "util/Element.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qwfuzz::beginWithPeerVersion(data, size);
    qwfuzz::Input in(data, size, true);
    QwStream& s = in.stream();
    std::vector<Job*> jobs;
    for (int n = 0; n < 1024; ++n) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) break;
        if (e->type() == QW_INTEGER) {
            e->deallocate();
            break;
        }
        auto* job = dynamic_cast<Job*>(e);
        if (!job) {
            Element::discard(e);
            break;
        }
        jobs.push_back(job);
    }
    // What an admission reads of every job it keeps.
    for (Job* j : jobs) {
        for (Step* st = j->firstStep(); st; st = nullptr) {
            for (int i = 0; i < st->nodeCount(); ++i) (void)st->node(i);
            (void)st->machineList();
        }
        delete j;
    }
    return 0;
}
