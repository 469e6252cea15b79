#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/Expression.h"

namespace {

// One parsed expression is shared by every thread that schedules; each
// thread brings its own records, and parse errors stay with their thread.
TEST(ExprThreads, SharedExpressionOwnSources) {
    ExprPtr e = scan_expr("REQUIREMENTS = (Feature == \"gpu\") && (Memory * 2 >= Need)");
    ASSERT_TRUE(e);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            ExprVariableMap machine;
            machine.set("Feature", ExprValue::stringList({"GPU"}));
            machine.set("Memory", ExprValue::integer(t));
            for (int i = 0; i < 2000; ++i) {
                machine.set("Need", ExprValue::integer(i % 8));
                int ok = -1;
                if (evaluate_bool(e.get(), &ok, &machine) != 0 || ok != (2 * t >= i % 8 ? 1 : 0)) {
                    ++wrong;
                }
                std::string bad = "x ==" + std::string(t + 1, ' ');
                if (scan_expr(bad) || last_scan_error().position != bad.size()) ++wrong;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
