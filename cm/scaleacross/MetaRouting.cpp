/*
 * Logs the outcome of routing one field and hands the result back unchanged, so that callers can
 * chain fields with && and stop at the first failure.
 */
#include "cm/scaleacross/MetaRouting.h"

#include "log/Log.h"
#include "util/Element.h"

int meta_route::logged(int ok, const char* field, QW_Specification spec, const char* where) {
    if (ok) {
        dprintfx(dbg::FULLDEBUG, "%s: Routed %s (%ld) in %s\n", qw_program_name(), field,
                 static_cast<long>(spec), where);
    } else {
        dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", qw_program_name(),
                 Element::specification_name(spec), static_cast<long>(spec), where);
    }
    return ok;
}
