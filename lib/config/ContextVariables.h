// Records as variable sources of the expression evaluator: a variable is the
// element that the record's fetch(name) answers, taken as an expression value
// (integers, reals, texts, arrays as lists) and given back at once.
//
//   int ok = 1;
//   evaluate_bool(start, &ok, machineRecord, stepRecord);   // Context*s
//
// Sources may mix records and ExprVariables; a class that is both is asked
// through its own ExprVariables lookup. Null sources are skipped.
#pragma once

#include <concepts>
#include <cstddef>
#include <string_view>

#include "config/Expression.h"
#include "util/Context.h"

class ContextVariables : public ExprVariables {
  public:
    explicit ContextVariables(Context* record = nullptr) : record_(record) {}
    void bind(Context* record) { record_ = record; }
    Context* record() const { return record_; }

    // False when the record has no such field (fetch answers null).
    bool lookup(std::string_view name, ExprValue& out) override;

    // The value an element stands for. A record, or an element of a kind the
    // language has no value for, is undefined (type clash).
    static ExprValue toValue(Element* e);

  private:
    Context* record_;
};

template <typename T>
concept ExprRecordArg = std::convertible_to<T, Context*> && !std::convertible_to<T, ExprVariables*>;

template <typename T>
concept ExprAnySourceArg =
    std::convertible_to<T, Context*> || std::convertible_to<T, ExprVariables*>;

// At least one record among the sources (otherwise the plain forms of
// Expression.h apply).
template <typename... Src>
concept ExprRecordSourceArgs = (ExprAnySourceArg<Src> && ...) && (ExprRecordArg<Src> || ...);

namespace expr_detail {

template <typename S>
ExprVariables* asSource(S s, ContextVariables& holder) {
    if constexpr (std::convertible_to<S, ExprVariables*>) {
        return static_cast<ExprVariables*>(s);
    } else {
        Context* c = s;
        if (c == nullptr) return nullptr;
        holder.bind(c);
        return &holder;
    }
}

template <typename F, typename... Src>
auto withSources(F f, Src... sources) {
    ContextVariables holders[sizeof...(Src)];
    ExprVariables* list[sizeof...(Src)];
    size_t i = 0;
    ((list[i] = asSource(sources, holders[i]), ++i), ...);
    return f(ExprSources(list, sizeof...(Src)));
}

}  // namespace expr_detail

template <typename... Src>
requires ExprRecordSourceArgs<Src...> ExprValue evaluate_expr(const Expression* expr,
                                                              Src... sources) {
    return expr_detail::withSources([&](ExprSources s) { return evaluate_expr(expr, s); },
                                    sources...);
}

template <typename T, typename... Src>
requires ExprRecordSourceArgs<Src...>
int evaluate_int(const Expression* expr, T* value, Src... sources) {
    return expr_detail::withSources([&](ExprSources s) { return evaluate_int(expr, value, s); },
                                    sources...);
}

template <typename T, typename... Src>
requires ExprRecordSourceArgs<Src...>
int evaluate_float(const Expression* expr, T* value, Src... sources) {
    return expr_detail::withSources([&](ExprSources s) { return evaluate_float(expr, value, s); },
                                    sources...);
}

template <typename... Src>
requires ExprRecordSourceArgs<Src...>
int evaluate_bool(const Expression* expr, int* value, Src... sources) {
    return expr_detail::withSources([&](ExprSources s) { return evaluate_bool(expr, value, s); },
                                    sources...);
}
