// The scan callback that collects the records of an index.
#include "cm/queues/Queues.h"

#include "log/Fatal.h"
#include "log/Log.h"
#include "util/Context.h"
#include "util/Vector.h"

// ---------------------------------------------------------------- scan callbacks

void insert_context(Context* record, void* vector, void* extra) {
    if (!record || !vector || extra) {
        qwexcept(qw_format("Invalid entry to insert_context (%p %p %p).",
                           static_cast<void*>(record), vector, extra)
                     .c_str(),
                 "cm/Queues", __LINE__, 1);
        // A rejected call leaves the vector and the record's reference count unchanged.
        return;
    }
    // Taken before the insert, so the vector's entry is already covered by a reference, which the
    // vector's user must later release.
    record->get_ref(nullptr);
    // The cast is unchecked: a vector of a derived record type must not be passed.
    static_cast<Vector<Context*>*>(vector)->insert(record);
}
