#include "api/ModifyParms.h"

#include "log/Log.h"
#include "util/ElementValue.h"

namespace {

Context* createModifyParms() {
    return new QwModifyParms;
}

struct Registrar {
    Registrar() {
        ContextFactory::add_context_allocator(api_type::MODIFY_PARMS, createModifyParms);
        Element::add_specification_name(modify_spec::TYPES, "modify types");
        Element::add_specification_name(modify_spec::VALUE, "modify value");
        Element::add_specification_name(modify_spec::TEXTS, "modify texts");
        Element::add_specification_name(modify_spec::STEPS, "modify steps");
        Element::add_specification_name(modify_spec::TRAILER, "modify trailer");
    }
} registrar;

const char* const kTypeNames[] = {
    "UNKNOWN",         "CONSUMABLE_CPUS", "CONSUMABLE_MEMORY", "WCLIMIT_ADD_MIN",
    "JOB_CLASS",       "ACCOUNT_NO",      "PREEMPTABLE",       "SYSPRIO",
    "KS_SIZE",         "KS_SHAPE",        "KS_CONNECTION",     "KS_PARTITION",
    "KS_ROTATE",       "KS_REQUIREMENTS", "RESOURCES",         "NODE_RESOURCES",
    "CLUSTER_OPTION",  "DSTG_RESOURCES",  "KS_PARTITION_TYPE", "KS_USER_LIST",
    "STARTDATE",       "WALL_CLOCK_LIMIT",
};

Element* valueElement(const ModifyValue& v) {
    switch (v.type) {
        case QW_INT64:
            return Element::allocate_int64(v.number);
        case QW_STRING:
            return Element::allocate_string(v.text);
        default:
            return Element::allocate_int(static_cast<int>(v.number));
    }
}

}  // namespace

const char* QwModifyParms::typeName(int type) {
    if (type < FIRST_TYPE || type > LAST_TYPE) return kTypeNames[0];
    return kTypeNames[type];
}

int QwModifyParms::encode(QwStream& s) {
    using namespace modify_spec;
    using namespace model_route;
    if (!CmdParms::encode(s) || !field(s, TYPES, Element::allocate_array(QW_INTEGER, types_)))
        return 0;
    for (const ModifyValue& v : values_)
        if (!field(s, VALUE, valueElement(v))) return 0;
    return field(s, TEXTS, Element::allocate_array(QW_STRING, texts_)) &&
           field(s, STEPS, Element::allocate_array(QW_STRING, steps_)) &&
           stringField(s, TRAILER, trailer_);
}

Element* QwModifyParms::fetch(QW_Specification spec) {
    using namespace modify_spec;
    switch (spec) {
        case TYPES:
            return Element::allocate_array(QW_INTEGER, types_);
        case VALUE:
            return values_.empty() ? nullptr : valueElement(values_[0]);
        case TEXTS:
            return Element::allocate_array(QW_STRING, texts_);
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
            auto* a = dynamic_cast<ArrayElement*>(e);
            if (!a || a->elementType() != QW_INTEGER) return 0;
            types_.clear();
            return a->to_vector(types_);
        }
        case VALUE: {
            // Only plain values: a record or an array has no place among them.
            ModifyValue v;
            v.type = e ? e->type() : 0;
            int n = 0;
            int64_t n64 = 0;
            if (v.type == QW_INTEGER && e->to_int(n)) {
                v.number = n;
            } else if (v.type == QW_INT64 && e->to_int64(n64)) {
                v.number = n64;
            } else if (v.type == QW_STRING) {
                e->to_string(v.text);
            } else {
                // Kept in its place as a value of no kind, so that the values
                // after it keep their positions and the reader refuses it.
                dprintfx(dbg::ALWAYS, "QwModifyParms: a value of type %d is no modify value.\n",
                         v.type);
                v.type = 0;
            }
            values_.push_back(std::move(v));
            return 1;
        }
        case TEXTS:
            return model_route::toStrings(e, texts_);
        case STEPS:
            return model_route::toStrings(e, steps_);
        case TRAILER:
            return model_route::toString(e, trailer_);
        default:
            return CmdParms::do_insert(spec, e);
    }
}
