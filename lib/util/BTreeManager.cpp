#include "util/BTreeManager.h"

#include <cstdlib>

#include "log/Fatal.h"
#include "log/Log.h"

void btree_get_fault(const std::string& text) {
    dprintfx(dbg::ALWAYS, "%s.\n", text.c_str());
    // The report names the index code, as the daemon's fault reports always have.
    qwexcept(text.c_str(), "lib/util/BTreeManager", 287, 1);
    abort();
}
