#include "cm/scaleacross/MetaResourceAllocation.h"

#include "cm/scaleacross/MetaRouting.h"
#include "stream/QwStream.h"

using meta_route::logged;

Element* MetaResourceAllocation::key() const {
    return Element::allocate_int(0);
}

int MetaResourceAllocation::routeFastPath(QwStream& s) {
    const char* const fn = "virtual int MetaResourceAllocation::routeFastPath(QwStream&)";
    return logged(s.route(_start_time_delta), "_start_time_delta", kStartTimeDelta, fn) &&
           logged(s.route(_index_start_time_delta), "_index_start_time_delta", kIndexStartTimeDelta,
                  fn) &&
           logged(meta_route::routeList(_task_allocations, s), "_task_allocations",
                  kTaskAllocations, fn);
}
