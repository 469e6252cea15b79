/*
 * Resolves variable names without regard to ASCII case. The table folds names both when storing
 * and when searching, so its keys are always lower case and "LoadAvg" finds what was set as
 * "LOADAVG".
 */
#include "config/ExprVariables.h"

namespace {

// Independent of the locale; bytes outside A to Z stay as they are.
char fold(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool expr_names_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

std::string expr_fold_name(std::string_view name) {
    std::string out(name);
    for (char& c : out) c = fold(c);
    return out;
}

void ExprVariableMap::set(std::string_view name, ExprValue value) {
    vars_.insert_or_assign(expr_fold_name(name), std::move(value));
}

void ExprVariableMap::erase(std::string_view name) {
    auto it = vars_.find(expr_fold_name(name));
    if (it != vars_.end()) vars_.erase(it);
}

bool ExprVariableMap::lookup(std::string_view name, ExprValue& out) {
    auto it = vars_.find(expr_fold_name(name));
    if (it == vars_.end()) return false;
    out = it->second;
    return true;
}

ExprValue ExprEvaluator::lookup(std::string_view name) const {
    for (ExprVariables* source : sources_) {
        if (source == nullptr) continue;
        ExprValue value;
        // An undefined value also counts as an answer and ends the search, hiding later sources.
        if (source->lookup(name, value)) return value;
    }
    return ExprValue::undefined(ExprFault::UnknownVariable);
}
