/*
 * Stores one run class entry and routes its four fields. Construction registers the readable names
 * of the specifications; encode sends the fields by specification, fetch supplies each as an
 * element and do_insert writes a received one back. The four specifications must therefore stay
 * matched across these methods.
 */
#include "model/QwRunclass.h"

#include <mutex>

#include "model/ModelFields.h"
#include "stream/QwStream.h"

namespace {

void nameSpecifications() {
    static std::once_flag once;
    // Entries may be constructed on several threads, yet the names are registered a single time.
    std::call_once(once, [] {
        Element::add_specification_name(QW_SPEC_RUNCLASS_NAME, "QW_RUNCLASS_NAME");
        Element::add_specification_name(QW_SPEC_RUNCLASS_MAX, "QW_RUNCLASS_MAX");
        Element::add_specification_name(QW_SPEC_RUNCLASS_STATE, "QW_RUNCLASS_STATE");
        Element::add_specification_name(QW_SPEC_RUNCLASS_INUSE, "QW_RUNCLASS_INUSE");
    });
}

}  // namespace

QwRunclass::QwRunclass() {
    nameSpecifications();
}

// Delegating runs the registration first; the fields are assigned in the body because a delegating
// constructor cannot have member initialisers as well.
QwRunclass::QwRunclass(const string& name, int max, int state, int inuse) : QwRunclass() {
    name_ = name;
    max_ = max;
    state_ = state;
    inuse_ = inuse;
}

QwRunclass::~QwRunclass() = default;

int QwRunclass::encode(QwStream& s) {
    // The chain stops at the first field that fails and answers 0, leaving the later ones unsent.
    return route_variable(s, QW_SPEC_RUNCLASS_NAME) && route_variable(s, QW_SPEC_RUNCLASS_MAX) &&
           route_variable(s, QW_SPEC_RUNCLASS_STATE) && route_variable(s, QW_SPEC_RUNCLASS_INUSE);
}

Element* QwRunclass::fetch(QW_Specification spec) {
    switch (spec) {
        case QW_SPEC_RUNCLASS_NAME:
            return Element::allocate_string(name_);
        case QW_SPEC_RUNCLASS_MAX:
            return Element::allocate_int(max_);
        case QW_SPEC_RUNCLASS_STATE:
            return Element::allocate_int(state_);
        case QW_SPEC_RUNCLASS_INUSE:
            return Element::allocate_int(inuse_);
        default:
            return Context::fetch(spec);
    }
}

int QwRunclass::do_insert(QW_Specification spec, Element* e) {
    switch (spec) {
        case QW_SPEC_RUNCLASS_NAME:
            return model_fields::read(e, name_);
        case QW_SPEC_RUNCLASS_MAX:
            return model_fields::read(e, max_);
        case QW_SPEC_RUNCLASS_STATE:
            return model_fields::read(e, state_);
        case QW_SPEC_RUNCLASS_INUSE:
            return model_fields::read(e, inuse_);
        default:
            // Specifications not known here go to the base class, whose answer is returned
            // unchanged.
            return Context::do_insert(spec, e);
    }
}
