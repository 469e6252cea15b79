#include "api/QwModifyParms.h"

#include "model/ModelRoute.h"
#include "util/ElementValue.h"

namespace {

Context* create() {
    return new QwModifyParms;
}

struct Registrar {
    Registrar() {
        ContextFactory::add_context_allocator(api_type::MODIFY_PARMS, create);
        using namespace modify_spec;
        Element::add_specification_name(TYPES, "modify types");
        Element::add_specification_name(VALUE, "modify value");
        Element::add_specification_name(STRINGS, "modify strings");
        Element::add_specification_name(STEPS, "modify steps");
        Element::add_specification_name(TRAILER, "modify trailer");
    }
} registrar;

// A copy of a value element of the kinds a modification carries; null for another.
Element* copyValue(Element* e) {
    if (!e) return nullptr;
    switch (e->type()) {
        case QW_INTEGER: {
            int v = 0;
            e->to_int(v);
            return Element::allocate_int(v);
        }
        case QW_INT64: {
            int64_t v = 0;
            e->to_int64(v);
            return Element::allocate_int64(v);
        }
        case QW_STRING: {
            string v;
            e->to_string(v);
            return Element::allocate_string(v);
        }
        default:
            return nullptr;
    }
}

}  // namespace

QwModifyParms::~QwModifyParms() {
    for (int i = 0; i < values_.size(); ++i) values_[i]->deallocate();
}

void QwModifyParms::setValue(int i, Element* value) {
    if (!value) return;
    if (i < 0 || i >= values_.size()) {
        value->deallocate();
        return;
    }
    values_[i]->deallocate();
    values_[i] = value;
}

int QwModifyParms::encode(QwStream& s) {
    using namespace modify_spec;
    using namespace model_route;
    if (!CmdParms::encode(s) || !field(s, TYPES, Element::allocate_array(QW_INTEGER, types_)))
        return 0;
    for (int i = 0; i < values_.size(); ++i)
        if (!field(s, VALUE, copyValue(values_[i]))) return 0;
    return field(s, STRINGS, Element::allocate_array(QW_STRING, strings_)) &&
           field(s, STEPS, Element::allocate_array(QW_STRING, steps_)) &&
           stringField(s, TRAILER, trailer_);
}

Element* QwModifyParms::fetch(QW_Specification spec) {
    using namespace modify_spec;
    switch (spec) {
        case TYPES:
            return Element::allocate_array(QW_INTEGER, types_);
        case VALUE:
            return values_.size() > 0 ? copyValue(values_[0]) : nullptr;
        case STRINGS:
            return Element::allocate_array(QW_STRING, strings_);
        case STEPS:
            return Element::allocate_array(QW_STRING, steps_);
        case TRAILER:
            return Element::allocate_string(trailer_);
        default:
            return CmdParms::fetch(spec);
    }
}

int QwModifyParms::do_insert(QW_Specification spec, Element* e) {
    using namespace modify_spec;
    switch (spec) {
        case TYPES: {
            SimpleVector<int64_t> v;
            if (!model_route::toInt64s(e, v)) return 0;
            types_.clear();
            for (int i = 0; i < v.size(); ++i) types_.insert(static_cast<int>(v[i]));
            return 1;
        }
        case VALUE: {
            Element* copy = copyValue(e);
            if (!copy) return 0;
            values_.insert(copy);
            return 1;
        }
        case STRINGS:
            return model_route::toStrings(e, strings_);
        case STEPS:
            return model_route::toStrings(e, steps_);
        case TRAILER:
            return model_route::toString(e, trailer_);
        default:
            return CmdParms::do_insert(spec, e);
    }
}
