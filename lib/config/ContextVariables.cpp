/*
 * Lets a Context record answer the variables of an expression. lookup() fetches the named element,
 * toValue() turns it into an ExprValue by its type tag, and the element is released before
 * lookup() returns. A missing name is reported as false, while a field that exists but cannot be
 * converted still counts as found and carries an undefined value with a type clash.
 */
#include "config/ContextVariables.h"

#include <cstdint>
#include <string>
#include <vector>

#include "util/ElementValue.h"
#include "util/SimpleVector.h"

ExprValue ContextVariables::toValue(Element* e) {
    if (e == nullptr) return ExprValue::undefined(ExprFault::UnknownVariable);
    switch (e->type()) {
        case QW_INTEGER: {
            int v = 0;
            if (e->to_int(v)) return ExprValue::integer(v);
            break;
        }
        case QW_INT64: {
            int64_t v = 0;
            if (e->to_int64(v)) return ExprValue::integer(v);
            break;
        }
        case QW_FLOAT: {
            double v = 0;
            if (e->to_float(v)) return ExprValue::real(v);
            break;
        }
        case QW_STRING: {
            string s;
            e->to_string(s);
            return ExprValue::string(s.str());
        }
        case QW_ARRAY: {
            // The cast relies on the type tag alone. An empty array that converts gives an empty
            // list, not an undefined value.
            auto* a = static_cast<ArrayElement*>(e);
            std::vector<ExprValue> items;
            switch (a->elementType()) {
                case QW_STRING: {
                    SimpleVector<string> v;
                    // This break leaves only the inner switch; the outer one then breaks too, so
                    // an array that fails to convert ends as a type clash.
                    if (!a->to_vector(v)) break;
                    for (int i = 0; i < v.size(); ++i)
                        items.push_back(ExprValue::string(v[i].str()));
                    return ExprValue::list(std::move(items));
                }
                case QW_INTEGER: {
                    SimpleVector<int> v;
                    if (!a->to_vector(v)) break;
                    for (int i = 0; i < v.size(); ++i) items.push_back(ExprValue::integer(v[i]));
                    return ExprValue::list(std::move(items));
                }
                case QW_INT64: {
                    SimpleVector<int64_t> v;
                    if (!a->to_vector(v)) break;
                    for (int i = 0; i < v.size(); ++i) items.push_back(ExprValue::integer(v[i]));
                    return ExprValue::list(std::move(items));
                }
                case QW_FLOAT: {
                    SimpleVector<double> v;
                    if (!a->to_vector(v)) break;
                    for (int i = 0; i < v.size(); ++i) items.push_back(ExprValue::real(v[i]));
                    return ExprValue::list(std::move(items));
                }
                default:
                    break;
            }
            break;
        }
        default:
            break;
    }
    return ExprValue::undefined(ExprFault::TypeClash);
}

bool ContextVariables::lookup(std::string_view name, ExprValue& out) {
    if (record_ == nullptr) return false;
    // fetch() takes a C string, and a string_view need not end in a NUL, hence the copy.
    std::string n(name);
    Element* e = record_->fetch(n.c_str());
    if (e == nullptr) return false;
    out = toValue(e);
    // Values are copies made for us; a record handed back stays its owner's.
    e->deallocate();
    return true;
}
