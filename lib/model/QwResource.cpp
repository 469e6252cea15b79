/*
 * Keeps a consumable resource's total, its use counters per level and the two running counts of a
 * placement, and finds resources by name in a list. Name, total and flags are encoded in that
 * order; fetch supplies the same three specifications and do_insert stores them. A placement
 * clears its counts through the list, then moves them with addResolved and addFuture, which
 * saturate instead of wrapping.
 */
#include "model/QwResource.h"

#include <cstdint>
#include <mutex>

#include "base/CString.h"
#include "model/ModelFields.h"
#include "stream/QwStream.h"

namespace {

void nameSpecifications() {
    static std::once_flag once;
    // Every constructor comes through here, possibly on several threads at once; the once flag
    // lets a single one register the names.
    std::call_once(once, [] {
        Element::add_specification_name(QW_SPEC_RESOURCE_NAME, "QW_RESOURCE_NAME");
        Element::add_specification_name(QW_SPEC_RESOURCE_INITIAL, "QW_RESOURCE_INITIAL");
        Element::add_specification_name(QW_SPEC_RESOURCE_FLAGS, "QW_RESOURCE_FLAGS");
    });
}

}  // namespace

QwResource::QwResource() : usage_(1, 3) {
    nameSpecifications();
    usage_[0] = Amount();
}

QwResource::QwResource(const string& name, uint64_t initial, int flags) : QwResource() {
    name_ = name;
    initial_ = initial;
    flags_ = flags;
}

QwResource::~QwResource() = default;

void QwResource::setMplCount(int n) {
    // One counter must remain, because usage() falls back on level 0: a request for 0 or -2 levels
    // leaves one.
    if (n < 1) n = 1;
    if (n == usage_.size()) return;
    usage_.resize(n);
}

QwResource::Amount& QwResource::usage(int mpl) {
    if (mpl < 0 || mpl >= usage_.size()) mpl = 0;
    return usage_[mpl];
}

// Levels are compared, not added: real uses of 4, 7 and 2 answer 7, not 13.
uint64_t QwResource::get_max_used() const {
    uint64_t most = 0;
    for (int i = 0; i < usage_.size(); ++i) {
        uint64_t used = usage_[i].getReal();
        if (used > most) most = used;
    }
    return most;
}

int QwResource::encode(QwStream& s) {
    return route_variable(s, QW_SPEC_RESOURCE_NAME) &&
           route_variable(s, QW_SPEC_RESOURCE_INITIAL) && route_variable(s, QW_SPEC_RESOURCE_FLAGS);
}

Element* QwResource::fetch(QW_Specification spec) {
    switch (spec) {
        case QW_SPEC_RESOURCE_NAME:
            return Element::allocate_string(name_);
        case QW_SPEC_RESOURCE_INITIAL:
            return Element::allocate_int64(static_cast<int64_t>(initial_));
        case QW_SPEC_RESOURCE_FLAGS:
            return Element::allocate_int(flags_);
        default:
            return Context::fetch(spec);
    }
}

// By text only "name" and "initial" are answered here; other names, the flags among them, go to
// the base class.
Element* QwResource::fetch(const char* name) {
    if (strcmpx(name, "name") == 0) return Element::allocate_string(name_);
    if (strcmpx(name, "initial") == 0)
        return Element::allocate_int64(static_cast<int64_t>(initial_));
    return Context::fetch(name);
}

int QwResource::do_insert(QW_Specification spec, Element* e) {
    switch (spec) {
        case QW_SPEC_RESOURCE_NAME:
            return model_fields::read(e, name_);
        case QW_SPEC_RESOURCE_INITIAL:
            return model_fields::read(e, initial_);
        case QW_SPEC_RESOURCE_FLAGS:
            return model_fields::read(e, flags_);
        default:
            return Context::do_insert(spec, e);
    }
}

Element* QwResource::key() {
    return Element::allocate_string(name_);
}

int QwResource::matches(Element* key) {
    return model_fields::keyIs(key, name_) ? 1 : 0;
}

namespace {

// Adds delta to a count kept within [0, UINT64_MAX].
void addClamped(uint64_t& count, int64_t delta) {
    if (delta >= 0) {
        const uint64_t d = static_cast<uint64_t>(delta);
        // Tested by subtraction, since count + d could wrap before a comparison saw it.
        count = count > UINT64_MAX - d ? UINT64_MAX : count + d;
    } else {
        // Negating INT64_MIN directly would overflow, so one is added before the negation and
        // again after it: -5 becomes -4, 4, then 5. With a count of 3 the result is then 0, not a
        // wrapped value.
        const uint64_t d = static_cast<uint64_t>(-(delta + 1)) + 1;
        count = count < d ? 0 : count - d;
    }
}

}  // namespace

void QwResource::addResolved(int64_t units) {
    addClamped(resolved_, units);
}

void QwResource::addFuture(int64_t units) {
    addClamped(future_, units);
}

void QwResourceList::initResolveResources() {
    for (QwResource* r : records()) r->initResolve();
}

void QwResourceList::initFuture() {
    for (QwResource* r : records()) r->initFuture();
}

QwResource* QwResourceList::find(const char* name) const {
    // A linear search in list order, so among duplicate names the earliest entry wins.
    for (QwResource* r : records()) {
        if (strcmpx(r->name().c_str(), name) == 0) return r;
    }
    return nullptr;
}
