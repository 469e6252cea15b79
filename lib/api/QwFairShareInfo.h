// The fair-share query's answer as the commands read it through
// qw_get_data: the central manager's time (4900, 64 bits),
// FAIR_SHARE_TOTAL_SHARES (4901), FAIR_SHARE_INTERVAL in hours (4902), the
// number of entries (4903), and per entry, in five arrays in step, its name
// (4904), its type (4905: 0 user, 1 group), its allocated shares (4906), its
// used shares (4907) and the shares it used on the Kestrane machine (4908).
#pragma once

#include <cstdint>

#include "base/String.h"
#include "util/Context.h"
#include "util/Vector.h"

class QwFairShareInfo : public Context {
  public:
    const char* type_name() const override { return "QwFairShareInfo"; }
    Element* fetch(QW_Specification spec) override;
    Element* fetch(const char* n) override { return Context::fetch(n); }

    int64_t currentTime = 0;
    int totalShares = 0;
    int interval = 0;
    Vector<string> names{0, 5};
    Vector<int> types{0, 5};
    Vector<int> allocated{0, 5};
    Vector<int> used{0, 5};
    Vector<int> usedKs{0, 5};
};
