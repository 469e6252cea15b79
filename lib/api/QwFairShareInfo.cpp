#include "api/QwFairShareInfo.h"

#include "util/Element.h"

Element* QwFairShareInfo::fetch(QW_Specification spec) {
    switch (spec) {
        case 4900:
            return Element::allocate_int64(currentTime);
        case 4901:
            return Element::allocate_int(totalShares);
        case 4902:
            return Element::allocate_int(interval);
        case 4903:
            return Element::allocate_int(names.size());
        case 4904:
            return Element::allocate_array(QW_STRING, names);
        case 4905:
            return Element::allocate_array(QW_INTEGER, types);
        case 4906:
            return Element::allocate_array(QW_INTEGER, allocated);
        case 4907:
            return Element::allocate_array(QW_INTEGER, used);
        case 4908:
            return Element::allocate_array(QW_INTEGER, usedKs);
        default:
            return Context::fetch(spec);
    }
}
