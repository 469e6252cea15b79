/*
 * Carries a run policy over a QwStream as a fixed series of specifications: encode routes them in
 * order, fetch gives out the value of each, and do_insert stores a received one. The START
 * expression is held both as text and as a parsed tree; fetch gives out the text, and set_start
 * builds the tree from it again on arrival. The class list takes another path: decode empties it
 * and reads straight into it, which is why do_insert has no case for it.
 */
#include "model/QwRunpolicy.h"

#include <mutex>

#include "base/CString.h"
#include "config/Expression.h"
#include "log/Log.h"
#include "model/ModelFields.h"
#include "stream/QwStream.h"

namespace {

// The constructor calls this for each policy, and the once_flag lets the names be registered a
// single time, even when several threads build their first policy together.
void nameSpecifications() {
    static std::once_flag once;
    std::call_once(once, [] {
        Element::add_specification_name(QW_SPEC_RUNPOLICY_MAX_STARTERS,
                                        "QW_RUNPOLICY_MAX_STARTERS");
        Element::add_specification_name(QW_SPEC_RUNPOLICY_MAX_DSTG_STARTERS,
                                        "QW_RUNPOLICY_MAX_DSTG_STARTERS");
        Element::add_specification_name(QW_SPEC_RUNPOLICY_START, "QW_RUNPOLICY_START");
        Element::add_specification_name(QW_SPEC_RUNPOLICY_MACHINE_MODE,
                                        "QW_RUNPOLICY_MACHINE_MODE");
        Element::add_specification_name(QW_SPEC_RUNPOLICY_MAX_TASKS, "QW_RUNPOLICY_MAX_TASKS");
        Element::add_specification_name(QW_SPEC_RUNPOLICY_DSTG_MAX_TASKS,
                                        "QW_RUNPOLICY_DSTG_MAX_TASKS");
        Element::add_specification_name(QW_SPEC_RUNPOLICY_CLASSES, "QW_RUNPOLICY_CLASSES");
    });
}

}  // namespace

QwRunpolicy::QwRunpolicy() {
    nameSpecifications();
}

QwRunpolicy::~QwRunpolicy() {
    // The policy owns the parsed tree, so a pointer taken from start_expr() is dead once the
    // policy is destroyed or set_start runs again.
    free_expr(start_);
}

int QwRunpolicy::set_start(const string& text) {
    free_expr(start_);
    start_ = nullptr;
    // The text is kept even when it does not parse, so start_text() and fetch still show what was
    // given while start_expr() is null.
    start_text_ = text;
    if (text.empty()) return 1;
    ExprError error;
    start_ = scan(text.c_str(), &error);
    if (!start_) {
        dprintfx(dbg::ALWAYS, "QwRunpolicy: the START expression \"%s\" cannot be parsed: %s\n",
                 text.c_str(), error.describe().c_str());
        return 0;
    }
    return 1;
}

// Walks the list in order, so with duplicate names the first entry wins.
QwRunclass* QwRunpolicy::find_class(const char* name) const {
    for (QwRunclass* rc : classes_.records()) {
        if (strcmpx(rc->name().c_str(), name) == 0) return rc;
    }
    return nullptr;
}

int QwRunpolicy::encode(QwStream& s) {
    // The && chain stops at the first specification that fails, and those after it are not routed.
    return route_variable(s, QW_SPEC_RUNPOLICY_MAX_STARTERS) &&
           route_variable(s, QW_SPEC_RUNPOLICY_MAX_DSTG_STARTERS) &&
           route_variable(s, QW_SPEC_RUNPOLICY_START) &&
           route_variable(s, QW_SPEC_RUNPOLICY_MACHINE_MODE) &&
           route_variable(s, QW_SPEC_RUNPOLICY_MAX_TASKS) &&
           route_variable(s, QW_SPEC_RUNPOLICY_DSTG_MAX_TASKS) &&
           route_variable(s, QW_SPEC_RUNPOLICY_CLASSES);
}

int QwRunpolicy::decode(QW_Specification spec, QwStream& s) {
    if (spec != QW_SPEC_RUNPOLICY_CLASSES) return Context::decode(spec, s);
    // The startd reports every class it has: what it leaves out is gone.
    classes_.clear();
    Element* target = &classes_;
    return Element::route_decode(s, target);
}

Element* QwRunpolicy::fetch(QW_Specification spec) {
    switch (spec) {
        case QW_SPEC_RUNPOLICY_MAX_STARTERS:
            return Element::allocate_int(max_starters_);
        case QW_SPEC_RUNPOLICY_MAX_DSTG_STARTERS:
            return Element::allocate_int(max_dstg_starters_);
        case QW_SPEC_RUNPOLICY_START:
            return Element::allocate_string(start_text_);
        case QW_SPEC_RUNPOLICY_MACHINE_MODE:
            return Element::allocate_string(machine_mode_);
        case QW_SPEC_RUNPOLICY_MAX_TASKS:
            return Element::allocate_int(max_tasks_);
        case QW_SPEC_RUNPOLICY_DSTG_MAX_TASKS:
            return Element::allocate_int(dstg_max_tasks_);
        case QW_SPEC_RUNPOLICY_CLASSES:
            return &classes_;  // a record: routing gives nothing back
        default:
            return Context::fetch(spec);
    }
}

int QwRunpolicy::do_insert(QW_Specification spec, Element* e) {
    switch (spec) {
        case QW_SPEC_RUNPOLICY_MAX_STARTERS:
            return model_fields::read(e, max_starters_);
        case QW_SPEC_RUNPOLICY_MAX_DSTG_STARTERS:
            return model_fields::read(e, max_dstg_starters_);
        case QW_SPEC_RUNPOLICY_START: {
            string text;
            if (!model_fields::read(e, text)) return 0;
            // The result is dropped on purpose of the return below: a START text that does not
            // parse still counts as stored, leaving the policy with the text and no expression.
            set_start(text);
            return 1;
        }
        case QW_SPEC_RUNPOLICY_MACHINE_MODE:
            return model_fields::read(e, machine_mode_);
        case QW_SPEC_RUNPOLICY_MAX_TASKS:
            return model_fields::read(e, max_tasks_);
        case QW_SPEC_RUNPOLICY_DSTG_MAX_TASKS:
            return model_fields::read(e, dstg_max_tasks_);
        default:
            return Context::do_insert(spec, e);
    }
}
