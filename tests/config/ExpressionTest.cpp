#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "config/ExprContext.h"
#include "config/ExprParser.h"
#include "config/Expression.h"

namespace {

ExprValue I(int64_t v) {
    return ExprValue::integer(v);
}
ExprValue R(double v) {
    return ExprValue::real(v);
}
ExprValue B(bool v) {
    return ExprValue::boolean(v);
}
ExprValue S(const char* v) {
    return ExprValue::string(v);
}
ExprValue U(ExprFault f) {
    return ExprValue::undefined(f);
}

// A machine, a step and its job, as the scheduler hands them to the evaluator.
class ExprRecords : public ::testing::Test {
  protected:
    void SetUp() override {
        machine.set("LoadAvg", R(1.5));
        machine.set("Feature", ExprValue::stringList({"bigmem", "GPU", "ib"}));
        machine.set("Pool", ExprValue::list({I(1), I(4)}));
        machine.set("EmptyList", ExprValue::list({}));
        machine.set("Arch", S("x86_64"));
        machine.set("OpSys", S("Linux"));
        machine.set("Machine", S("node07"));
        machine.set("Memory", I(4096));
        machine.set("Cpus", I(8));

        step.set("UserQueuedJobs", I(3));
        step.set("UserRunningJobs", I(2));
        step.set("UserTotalJobs", I(5));
        step.set("UserTotalShares", I(100));
        step.set("UserUsedShares", I(40));
        step.set("UserUsedKsShares", I(0));
        step.set("GroupQueuedJobs", I(7));
        step.set("GroupRunningJobs", I(1));
        step.set("GroupTotalJobs", I(9));
        step.set("GroupTotalShares", I(50));
        step.set("GroupUsedShares", I(10));
        step.set("GroupUsedKsShares", I(0));
        step.set("JobIsKestrane", I(0));
        step.set("QDate", I(600));
        step.set("UserHoldTime", I(0));
        step.set("Memory", I(1));  // shadowed by the machine's when the machine comes first
        step.set("Big", I(std::numeric_limits<int64_t>::max()));
        step.set("Small", I(std::numeric_limits<int64_t>::min()));
        step.set("Nothing", U(ExprFault::Undefined));

        // Return codes of finished steps and where they ran; step3 has not finished.
        job.set("step1", I(0));
        job.set("step2", I(3));
        job.set("machine.step1", S("node07"));
    }

    ExprValue eval(const std::string& text) {
        ExprError err;
        ExprPtr e = scan_expr(text, &err);
        if (!e) {
            ADD_FAILURE() << text << ": " << err.describe();
            return ExprValue();
        }
        return evaluate_expr(e.get(), &machine, &step, &job);
    }

    ExprVariableMap machine, step, job;
};

struct EvalCase {
    const char* text;
    ExprValue expected;
};

const std::vector<EvalCase>& evalCases() {
    static const std::vector<EvalCase> cases = {
        // arithmetic
        {"1 + 2 * 3", I(7)},
        {"(1 + 2) * 3", I(9)},
        {"10 - 4 - 3", I(3)},
        {"7 / 2", I(3)},
        {"-7 / 2", I(-3)},
        {"7 % 3", I(1)},
        {"-7 % 3", I(-1)},
        {"7.0 / 2", R(3.5)},
        {"1 + 0.5", R(1.5)},
        {"2 * -3", I(-6)},
        {"- -4", I(4)},
        {"1 / 0", U(ExprFault::DivisionByZero)},
        {"1.5 / 0", U(ExprFault::DivisionByZero)},
        {"5 % 0", U(ExprFault::DivisionByZero)},
        {"Big + 1", U(ExprFault::Overflow)},
        {"Small - 1", U(ExprFault::Overflow)},
        {"-Small", U(ExprFault::Overflow)},
        {"Small / -1", U(ExprFault::Overflow)},
        {"Small % -1", I(0)},
        {"Big * 2", U(ExprFault::Overflow)},
        {"Big - 1 + 1", I(std::numeric_limits<int64_t>::max())},
        {"1e308 * 10", U(ExprFault::Overflow)},
        {"5 % 2.0", U(ExprFault::TypeClash)},
        {"\"a\" + 1", U(ExprFault::TypeClash)},
        {"TRUE + 1", U(ExprFault::TypeClash)},
        {"-\"x\"", U(ExprFault::TypeClash)},
        {"(1 / 0) + Unknown", U(ExprFault::DivisionByZero)},
        // comparison
        {"3 < 4", B(true)},
        {"4 <= 4", B(true)},
        {"5 > 4.5", B(true)},
        {"4 >= 5", B(false)},
        {"2 == 2.0", B(true)},
        {"2 != 2", B(false)},
        {"Big == Big - 1", B(false)},  // integers compare exactly, not as reals
        {"Arch == \"X86_64\"", B(true)},
        {"\"abc\" < \"ABD\"", B(true)},
        {"\"b\" > \"A\"", B(true)},
        {"\"ab\" < \"abc\"", B(true)},
        {"Arch == 5", U(ExprFault::TypeClash)},
        {"TRUE == FALSE", B(false)},
        {"TRUE != FALSE", B(true)},
        {"TRUE < FALSE", U(ExprFault::TypeClash)},
        // lists: == means "contains"
        {"Feature == \"gpu\"", B(true)},
        {"Feature == \"fpga\"", B(false)},
        {"Feature != \"fpga\"", B(true)},
        {"Feature != \"GPU\"", B(false)},
        {"\"ib\" == Feature", B(true)},
        {"EmptyList == \"x\"", B(false)},
        {"EmptyList != \"x\"", B(true)},
        {"Pool == 4", B(true)},
        {"Pool == 2", B(false)},
        {"Pool == \"4\"", U(ExprFault::TypeClash)},
        {"Feature < \"x\"", U(ExprFault::TypeClash)},
        {"Feature == Feature", U(ExprFault::TypeClash)},
        {"Feature + 1", U(ExprFault::TypeClash)},
        // logic, three-valued
        {"TRUE && FALSE", B(false)},
        {"TRUE || FALSE", B(true)},
        {"!FALSE", B(true)},
        {"!(1 < 2)", B(false)},
        {"!5", U(ExprFault::TypeClash)},
        {"1 < 2 && 3 < 4 || FALSE", B(true)},
        {"TRUE || FALSE && FALSE", B(true)},
        {"(TRUE || FALSE) && FALSE", B(false)},
        {"Unknown == 1", U(ExprFault::UnknownVariable)},
        {"Unknown == 1 && FALSE", B(false)},
        {"FALSE && Unknown == 1", B(false)},
        {"Unknown == 1 || TRUE", B(true)},
        {"Unknown == 1 && TRUE", U(ExprFault::UnknownVariable)},
        {"Unknown == 1 || FALSE", U(ExprFault::UnknownVariable)},
        {"!(Unknown == 1)", U(ExprFault::UnknownVariable)},
        {"1 && TRUE", U(ExprFault::TypeClash)},
        {"1 && FALSE", B(false)},
        {"(1 / 0 == 1) || Memory > 0", B(true)},
        {"Nothing", U(ExprFault::Undefined)},
        {"Nothing == 1 || FALSE", U(ExprFault::Undefined)},
        // variables: any case, first source wins
        {"memory", I(4096)},
        {"QDATE", I(600)},
        {"machine.step1 == \"NODE07\"", B(true)},
        {"Unknown", U(ExprFault::UnknownVariable)},
        // strings with escapes
        {"\"a\\\"b\" == \"A\\\"B\"", B(true)},
        {"\"\\x41\\t\" == \"a\\t\"", B(true)},
    };
    return cases;
}

TEST_F(ExprRecords, EvaluatesTable) {
    for (const EvalCase& c : evalCases()) {
        EXPECT_EQ(eval(c.text).toString(), c.expected.toString()) << c.text;
    }
}

TEST_F(ExprRecords, DefaultPriorityTexts) {
    ExprPtr machprio = scan_expr("MACHPRIO = 0 - (LoadAvg)");
    ASSERT_TRUE(machprio);
    EXPECT_EQ(machprio->name(), "MACHPRIO");
    float prio = 7;
    EXPECT_EQ(evaluate_float(machprio.get(), &prio, &machine), 0);
    EXPECT_FLOAT_EQ(prio, -1.5f);
    machine.set("LoadAvg", I(2));
    double wide = 0;
    EXPECT_EQ(evaluate_float(machprio.get(), &wide, &machine), 0);
    EXPECT_DOUBLE_EQ(wide, -2.0);
    // A machine that reports no load: cannot be determined, value untouched.
    machine.erase("LoadAvg");
    prio = 7;
    EXPECT_EQ(evaluate_float(machprio.get(), &prio, &machine),
              static_cast<int>(ExprFault::UnknownVariable));
    EXPECT_EQ(prio, 7);

    ExprPtr sysprio = scan_expr("SYSPRIO = 0");
    ASSERT_TRUE(sysprio);
    int value = 5;
    EXPECT_EQ(evaluate_int(sysprio.get(), &value, &step), 0);
    EXPECT_EQ(value, 0);
}

TEST_F(ExprRecords, SysprioForms) {
    struct Case {
        const char* text;
        int expected;
    } cases[] = {
        {"SYSPRIO = (UserTotalShares - UserUsedShares) * 20 - QDate", 600},
        {"SYSPRIO = 0 - (QDate)", -600},
        {"SYSPRIO = (GroupTotalShares - GroupUsedShares) * 10 - (UserQueuedJobs * 100) + "
         "(JobIsKestrane * 1000)",
         100},
        {"SYSPRIO = 100 * UserTotalJobs - UserRunningJobs - UserHoldTime", 498},
        {"SYSPRIO = GroupQueuedJobs + GroupRunningJobs + GroupTotalJobs + GroupUsedKsShares", 17},
        {"SYSPRIO = UserUsedShares * 0.5 + UserUsedKsShares", 20},
        {"SYSPRIO = 0 - UserUsedShares / 3.0", -13},  // reals truncate toward zero
        {"sysprio = qdate", 600},
    };
    for (const Case& c : cases) {
        ExprPtr e = scan_expr(c.text);
        ASSERT_TRUE(e) << c.text;
        int value = 0;
        EXPECT_EQ(evaluate_int(e.get(), &value, &step), 0) << c.text;
        EXPECT_EQ(value, c.expected) << c.text;
    }
}

TEST_F(ExprRecords, RequirementsAndPreferences) {
    struct Case {
        const char* text;
        int status;  // 0, or the fault
        int value;
    } cases[] = {
        {"REQUIREMENTS = ((Feature == \"bigmem\"))", 0, 1},
        {"REQUIREMENTS = ((Feature == \"fpga\"))", 0, 0},
        {"REQUIREMENTS = (Arch == \"x86_64\" && OpSys == \"linux\" && Memory >= 2048)", 0, 1},
        {"REQUIREMENTS = (Machine == \"node01\" || Machine == \"node07\")", 0, 1},
        {"REQUIREMENTS = (Memory >= 8192)", 0, 0},
        {"REQUIREMENTS = (Disk > 100)", static_cast<int>(ExprFault::UnknownVariable), -1},
        {"REQUIREMENTS = (Memory)", static_cast<int>(ExprFault::TypeClash), -1},
        {"PREFERENCES = (Cpus >= 16)", 0, 0},
        {"PREFERENCES = (Feature == \"ib\") && (Cpus >= 8)", 0, 1},
    };
    for (const Case& c : cases) {
        ExprPtr e = scan_expr(c.text);
        ASSERT_TRUE(e) << c.text;
        int value = -1;  // left alone when nothing can be determined
        EXPECT_EQ(evaluate_bool(e.get(), &value, &machine, &step, &job), c.status) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST_F(ExprRecords, DependencyOnReturnCodes) {
    struct Case {
        const char* dependency;
        int status;
        int value;
    } cases[] = {
        {"step1 == 0 && step2 != 0", 0, 1},
        {"step1 == 0", 0, 1},
        {"step2 == 0", 0, 0},
        {"(step2 >= 2) && (step2 <= 4)", 0, 1},
        // step3 has not finished: undetermined unless the rest decides
        {"step3 == 0", static_cast<int>(ExprFault::UnknownVariable), 1},
        {"step1 == 0 && step3 == 0", static_cast<int>(ExprFault::UnknownVariable), 1},
        {"step1 != 0 && step3 == 0", 0, 0},
        {"step1 == 0 || step3 == 0", 0, 1},
        {"machine.step1 == \"node07\"", 0, 1},
    };
    for (const Case& c : cases) {
        std::string text = std::string("DEPENDENCY = (") + c.dependency + ")";
        ExprPtr e = scan_expr(text);
        ASSERT_TRUE(e) << text;
        int value = 1;
        EXPECT_EQ(evaluate_bool(e.get(), &value, &job, &step), c.status) << text;
        EXPECT_EQ(value, c.value) << text;
    }
}

TEST_F(ExprRecords, SourcesAreSearchedInOrder) {
    ExprPtr e = scan_expr("Memory");
    ASSERT_TRUE(e);
    int64_t v = 0;
    EXPECT_EQ(evaluate_int(e.get(), &v, &machine, &step), 0);
    EXPECT_EQ(v, 4096);
    EXPECT_EQ(evaluate_int(e.get(), &v, &step, &machine), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(evaluate_int(e.get(), &v, nullptr, &step), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(evaluate_int(e.get(), &v), static_cast<int>(ExprFault::UnknownVariable));
    ExprVariables* list[] = {&job, &machine};
    EXPECT_EQ(evaluate_int(e.get(), &v, ExprSources(list)), 0);
    EXPECT_EQ(v, 4096);
}

TEST_F(ExprRecords, ResultTypesAndRanges) {
    struct Case {
        const char* text;
        int asInt;  // status for int
        int asInt64;
        int asFloat;
        int asDouble;
        int asBool;
    };
    const int OK = 0;
    const int CLASH = static_cast<int>(ExprFault::TypeClash);
    const int RANGE = static_cast<int>(ExprFault::OutOfRange);
    Case cases[] = {
        {"42", OK, OK, OK, OK, CLASH},
        {"Big", RANGE, OK, OK, OK, CLASH},
        {"2147483647", OK, OK, OK, OK, CLASH},
        {"-2147483648", OK, OK, OK, OK, CLASH},
        {"2147483648", RANGE, OK, OK, OK, CLASH},
        {"1.0e10", RANGE, OK, OK, OK, CLASH},
        {"1.0e300", RANGE, RANGE, RANGE, OK, CLASH},
        {"TRUE", CLASH, CLASH, CLASH, CLASH, OK},
        {"\"x\"", CLASH, CLASH, CLASH, CLASH, CLASH},
        {"Feature", CLASH, CLASH, CLASH, CLASH, CLASH},
    };
    for (const Case& c : cases) {
        ExprPtr e = scan_expr(c.text);
        ASSERT_TRUE(e) << c.text;
        int i = 0;
        int64_t l = 0;
        float f = 0;
        double d = 0;
        int b = 0;
        EXPECT_EQ(evaluate_int(e.get(), &i, &machine, &step), c.asInt) << c.text;
        EXPECT_EQ(evaluate_int(e.get(), &l, &machine, &step), c.asInt64) << c.text;
        EXPECT_EQ(evaluate_float(e.get(), &f, &machine, &step), c.asFloat) << c.text;
        EXPECT_EQ(evaluate_float(e.get(), &d, &machine, &step), c.asDouble) << c.text;
        EXPECT_EQ(evaluate_bool(e.get(), &b, &machine, &step), c.asBool) << c.text;
    }
    int64_t l = 0;
    ExprPtr e = scan_expr("1.0e10");
    ASSERT_EQ(evaluate_int(e.get(), &l), 0);
    EXPECT_EQ(l, 10000000000);

    // A NaN or an infinity from a source orders nothing.
    machine.set("Odd", R(std::numeric_limits<double>::quiet_NaN()));
    machine.set("Huge", R(std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(eval("Odd == Odd").isDefined());
    EXPECT_FALSE(eval("Odd < 1").isDefined());
    double d = 3;
    EXPECT_LT(evaluate_float(scan_expr("Huge").get(), &d, &machine), 0);
    EXPECT_LT(evaluate_float(scan_expr("Odd").get(), &d, &machine), 0);
    EXPECT_LT(evaluate_int(scan_expr("Odd").get(), &l, &machine), 0);
    EXPECT_EQ(d, 3);
}

TEST(ExprCalls, NullArgumentsAreRefused) {
    int i = 0;
    EXPECT_EQ(evaluate_int(nullptr, &i), static_cast<int>(ExprFault::NoExpression));
    EXPECT_EQ(evaluate_bool(nullptr, &i), static_cast<int>(ExprFault::NoExpression));
    ExprPtr e = scan_expr("1");
    EXPECT_EQ(evaluate_int(e.get(), static_cast<int*>(nullptr)),
              static_cast<int>(ExprFault::NoExpression));
    EXPECT_EQ(FormatExpression2(nullptr), "");
    free_expr(nullptr);
    EXPECT_EQ(scan(static_cast<const char*>(nullptr)), nullptr);
    EXPECT_EQ(last_scan_error().reason, "no expression text");
}

TEST(ExprCalls, RawPointerInterface) {
    Expression* e = scan("START = (Cpus > 2) && TRUE");
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(last_scan_error().failed());
    EXPECT_EQ(FormatExpression2(e), "(Cpus > 2) && TRUE");
    ExprVariableMap m;
    m.set("cpus", I(4));
    int v = 0;
    EXPECT_EQ(evaluate_bool(e, &v, &m), 0);
    EXPECT_EQ(v, 1);
    free_expr(e);
}

struct ParseErrorCase {
    std::string text;
    const char* reason;  // expected part of the reason
    size_t position;
};

TEST(ExprParse, ErrorsGiveReasonAndPosition) {
    const ParseErrorCase cases[] = {
        {"", "empty expression", 0},
        {"   ", "empty expression", 3},
        {"A = ", "expression expected after '='", 4},
        {"1 +", "expected an operand at the end of the text", 3},
        {"+5", "expected an operand instead of '+'", 0},
        {"(1 + 2", "expected ')' at the end of the text to close '(' at column 1", 6},
        {"1 + 2)", "unexpected ')' after the expression", 5},
        {"f(x)", "unexpected '(' after the expression", 1},
        {"a = b = c", "'=' only follows the name", 6},
        {"5 = 3", "'=' only follows the name", 2},
        {"a == b == c", "comparisons do not chain", 7},
        {"a < b > c", "comparisons do not chain", 6},
        {"a & b", "'&' is not an operator", 2},
        {"a | b", "'|' is not an operator", 2},
        {"\"abc", "unterminated string", 0},
        {"\"ab\nc\"", "unterminated string", 0},
        {"\"a\\qb\"", "unknown escape \\q", 2},
        {"\"a\\x4\"", "\\x needs two hex digits", 2},
        {"\"a\\x00\"", "NUL byte in string", 2},
        {"99999999999999999999", "integer 99999999999999999999 is out of range", 0},
        {"1e999", "out of range", 0},
        {"5abc", "malformed number", 0},
        {"1.2.3", "malformed number", 0},
        {"a # b", "unexpected '#'", 2},
        {"x\x01", "unexpected byte 0x01", 1},
        {std::string("a\0b", 3), "unexpected byte 0x00", 1},
        {"Feature == \"x\" Arch", "unexpected 'Arch' after the expression", 15},
    };
    for (const ParseErrorCase& c : cases) {
        ExprError err;
        EXPECT_EQ(scan(c.text, &err), nullptr) << c.text;
        EXPECT_NE(err.reason.find(c.reason), std::string::npos) << c.text << ": " << err.reason;
        EXPECT_EQ(err.position, c.position) << c.text << ": " << err.reason;
        EXPECT_EQ(err.text, c.text);
        EXPECT_EQ(err.describe(), err.reason + " at column " + std::to_string(c.position + 1));
        EXPECT_EQ(last_scan_error().reason, err.reason);
    }
}

TEST(ExprParse, StatementOrBareExpression) {
    struct Case {
        const char* text;
        const char* name;
    } cases[] = {
        {"MACHPRIO = 0 - (LoadAvg)", "MACHPRIO"},
        {"ks_requirements = Memory > 0", "ks_requirements"},
        {"machine.step1 = \"x\"", "machine.step1"},
        {"Memory == 0", ""},
        {"Memory", ""},
        {"(a = 1)", nullptr},  // '=' inside is no statement
    };
    for (const Case& c : cases) {
        ExprError err;
        ExprPtr e = scan_expr(c.text, &err);
        if (c.name == nullptr) {
            EXPECT_FALSE(e) << c.text;
            continue;
        }
        ASSERT_TRUE(e) << c.text << ": " << err.describe();
        EXPECT_FALSE(err.failed());
        EXPECT_EQ(e->name(), c.name);
        EXPECT_EQ(e->isStatement(), *c.name != '\0');
    }
}

TEST(ExprParse, NestingIsBounded) {
    const int max = ExprParser::MAX_DEPTH;
    auto nested = [](int depth) { return std::string(depth, '(') + "1" + std::string(depth, ')'); };
    int64_t v = 0;
    ExprPtr ok = scan_expr(nested(max));
    ASSERT_TRUE(ok);
    EXPECT_EQ(evaluate_int(ok.get(), &v), 0);
    EXPECT_EQ(v, 1);
    ExprError err;
    EXPECT_FALSE(scan_expr(nested(max + 1), &err));
    EXPECT_NE(err.reason.find("nested deeper than 64 levels"), std::string::npos);
    EXPECT_EQ(err.position, static_cast<size_t>(max));

    // Far too deep must fail cleanly, not exhaust the stack.
    EXPECT_FALSE(scan_expr(std::string(60000, '(') + "1"));
    EXPECT_FALSE(scan_expr(std::string(60000, '!') + "TRUE"));
    EXPECT_FALSE(scan_expr(std::string(60000, '-') + "1"));
    EXPECT_FALSE(scan_expr(std::string(max + 1, '-') + "1"));
    ExprPtr negs = scan_expr(std::string(max, '-') + "1");
    ASSERT_TRUE(negs);
    EXPECT_EQ(evaluate_int(negs.get(), &v), 0);
    EXPECT_EQ(v, 1);
}

TEST(ExprParse, LongFlatChainsAreFine) {
    // Long chains of one operator are no nesting: a host list of many machines, for one.
    std::string sum = "1";
    for (int i = 1; i < 30000; ++i) sum += "+1";
    ExprPtr e = scan_expr(sum);
    ASSERT_TRUE(e);
    int64_t v = 0;
    EXPECT_EQ(evaluate_int(e.get(), &v), 0);
    EXPECT_EQ(v, 30000);
    EXPECT_EQ(FormatExpression2(e.get()).size(), 30000 + 29999 * 3u);

    std::string hosts;
    for (int i = 0; i < 2000; ++i) hosts += "Machine == \"n" + std::to_string(i) + "\" || ";
    hosts += "Machine == \"last\"";
    ExprVariableMap m;
    m.set("Machine", S("LAST"));
    int b = 0;
    ExprPtr h = scan_expr(hosts);
    ASSERT_TRUE(h);
    EXPECT_EQ(evaluate_bool(h.get(), &b, &m), 0);
    EXPECT_EQ(b, 1);
}

TEST(ExprParse, TextLengthIsBounded) {
    const size_t max = ExprParser::MAX_TEXT;
    EXPECT_TRUE(scan_expr(std::string(max - 1, ' ') + "1"));
    ExprError err;
    EXPECT_FALSE(scan_expr(std::string(max, ' ') + "1", &err));
    EXPECT_NE(err.reason.find("longer than 65536 bytes"), std::string::npos);
}

TEST(ExprFormat, NormalFormReadsBack) {
    struct Case {
        const char* text;
        const char* formatted;
    } cases[] = {
        {"MACHPRIO = 0 - (LoadAvg)", "0 - (LoadAvg)"},
        {"SYSPRIO = 0", "0"},
        {"REQUIREMENTS = ((Feature == \"type\"))", "(Feature == \"type\")"},
        {"a+b*c", "a + b * c"},
        {"  (a  +b)*c ", "(a + b) * c"},
        {"!(a<b)&&c>=1||d", "!(a < b) && c >= 1 || d"},
        {"a - (b - c)", "a - (b - c)"},
        {"a - b - c", "a - b - c"},
        {"- -x", "--x"},
        {"-(-x)", "-(-x)"},
        {"1.50", "1.5"},
        {"2.0", "2.0"},
        {"1e3", "1000.0"},
        {".5", "0.5"},
        {"1e20", "1e+20"},
        {"\"a\\\"b\\\\c\\n\"", "\"a\\\"b\\\\c\\n\""},
        {"\"tab\there\"", "\"tab\\there\""},
        {"\"\\x01\\x7f\"", "\"\\x01\\x7f\""},
        {"true || False", "TRUE || FALSE"},
        {"machine.step1 == \"x\"", "machine.step1 == \"x\""},
        {"DEPENDENCY = (step1 == 0 && step2 != 0)", "(step1 == 0 && step2 != 0)"},
    };
    for (const Case& c : cases) {
        ExprPtr e = scan_expr(c.text);
        ASSERT_TRUE(e) << c.text;
        std::string once = FormatExpression2(e.get());
        EXPECT_EQ(once, c.formatted) << c.text;
        ExprPtr again = scan_expr(once);
        ASSERT_TRUE(again) << once;
        EXPECT_EQ(FormatExpression2(again.get()), once);
    }
}

TEST_F(ExprRecords, FormattedTableEvaluatesAlike) {
    for (const EvalCase& c : evalCases()) {
        ExprPtr e = scan_expr(c.text);
        ASSERT_TRUE(e) << c.text;
        std::string once = FormatExpression2(e.get());
        ExprPtr again = scan_expr(once);
        ASSERT_TRUE(again) << c.text << " -> " << once;
        EXPECT_EQ(FormatExpression2(again.get()), once) << c.text;
        EXPECT_EQ(evaluate_expr(again.get(), &machine, &step, &job).toString(),
                  c.expected.toString())
            << c.text << " -> " << once;
    }
}

// Random token soup: whatever parses must evaluate without fault and format
// to a text that parses to the same expression and value.
TEST_F(ExprRecords, RandomTextsNeverBreak) {
    const char* tokens[] = {
        "a", "Feature", "Memory", "1", "0",  "2.5", "\"s\"", "(",   ")",     "(",       ")",
        "+", "-",       "*",      "/", "%",  "<",   "<=",    "==",  "!=",    "&&",      "||",
        "!", "TRUE",    " ",      "=", "\\", "\"",  "&",     "Big", "Small", "\"gpu\"", "1e308"};
    machine.set("a", I(3));
    std::mt19937 rng(12345);
    std::uniform_int_distribution<size_t> pick(0, std::size(tokens) - 1);
    std::uniform_int_distribution<int> len(1, 14);
    int parsed = 0;
    for (int n = 0; n < 20000; ++n) {
        std::string text;
        for (int k = len(rng); k > 0; --k) text += tokens[pick(rng)];
        ExprPtr e = scan_expr(text);
        if (!e) continue;
        ++parsed;
        ExprValue v = evaluate_expr(e.get(), &machine, &step, &job);
        std::string once = FormatExpression2(e.get());
        ExprPtr again = scan_expr(once);
        ASSERT_TRUE(again) << text << " -> " << once;
        EXPECT_EQ(FormatExpression2(again.get()), once) << text;
        EXPECT_EQ(evaluate_expr(again.get(), &machine, &step, &job).toString(), v.toString())
            << text << " -> " << once;
    }
    EXPECT_GT(parsed, 500);
}

TEST(ExprValues, ListsAndText) {
    ExprValue l = ExprValue::list({S("a"), I(1), R(0.25), B(false)});
    EXPECT_EQ(l.type(), ExprValue::LIST);
    EXPECT_EQ(l.toString(), "{\"a\", 1, 0.25, FALSE}");
    EXPECT_EQ(ExprValue().type(), ExprValue::UNDEFINED);
    EXPECT_EQ(ExprValue().fault(), ExprFault::Undefined);
    EXPECT_EQ(ExprValue::undefined(ExprFault::None).fault(), ExprFault::Undefined);
    EXPECT_EQ(I(1).fault(), ExprFault::None);
    EXPECT_EQ(U(ExprFault::TypeClash).toString(), "UNDEFINED(type clash)");
    // A list that holds lists compares through them.
    ExprVariableMap m;
    m.set("Nested", ExprValue::list({ExprValue::stringList({"x"}), S("y")}));
    ExprPtr e = scan_expr("Nested == \"X\"");
    int b = 0;
    EXPECT_EQ(evaluate_bool(e.get(), &b, &m), 0);
    EXPECT_EQ(b, 1);
}

TEST(ExprStatements, TryOutAUsersExpression) {
    // How a user's Kestrane requirements are checked before they are sent:
    // "Memory = 0" beside "DUMMY = <value>", and DUMMY must be a truth value.
    struct Case {
        const char* value;
        int type;
    } cases[] = {
        {"Memory >= 0", ExprValue::BOOLEAN},
        {"(Memory > 1024) && (Cpus > 0)", ExprValue::BOOLEAN},  // false decides
        {"Cpus > 0 || Memory > 0", ExprValue::UNDEFINED},
        {"Memory + 1", ExprValue::INTEGER},
        {"\"memory\"", ExprValue::STRING},
    };
    for (const Case& c : cases) {
        ExprContext ctx;
        ASSERT_TRUE(ctx.store("Memory = 0"));
        ExprError err;
        ASSERT_TRUE(ctx.store(std::string("DUMMY = ") + c.value, &err)) << err.describe();
        EXPECT_EQ(ctx.evaluate("DUMMY").type(), c.type) << c.value;
        EXPECT_EQ(ctx.evaluate("dummy").type(), c.type) << c.value;
    }
    EXPECT_EQ(ExprValue::BOOLEAN, 21);
}

TEST(ExprStatements, StoreRulesAndCycles) {
    ExprContext ctx;
    ExprError err;
    EXPECT_FALSE(ctx.store("Memory > 0", &err));
    EXPECT_NE(err.reason.find("statement"), std::string::npos);
    EXPECT_FALSE(ctx.store("DUMMY = (", &err));
    EXPECT_NE(err.reason.find("expected"), std::string::npos);
    EXPECT_FALSE(ctx.store(ExprPtr()));
    EXPECT_FALSE(ctx.contains("DUMMY"));

    ASSERT_TRUE(ctx.store("Memory = 0"));
    ASSERT_TRUE(ctx.store("memory = 5"));  // replaces, whatever the case
    ASSERT_TRUE(ctx.store("Twice = Memory * 2"));
    EXPECT_EQ(ctx.evaluate("TWICE").toString(), "10");
    EXPECT_EQ(ctx.evaluate("Absent").fault(), ExprFault::UnknownVariable);

    ASSERT_TRUE(ctx.store("A = B + 1"));
    ASSERT_TRUE(ctx.store("B = A"));
    EXPECT_EQ(ctx.evaluate("A").fault(), ExprFault::Recursion);
    ASSERT_TRUE(ctx.store("Self = Self || TRUE"));
    EXPECT_EQ(ctx.evaluate("Self").toString(), "TRUE");  // TRUE decides even so

    // A chain of references is bounded; a shorter one works.
    const int limit = ExprContext::MAX_NESTING;
    for (int i = 0; i < limit + 2; ++i) {
        ASSERT_TRUE(ctx.store("S" + std::to_string(i) + " = S" + std::to_string(i + 1) + " + 1"));
    }
    ASSERT_TRUE(ctx.store("S" + std::to_string(limit + 2) + " = 0"));
    EXPECT_EQ(ctx.evaluate("S0").fault(), ExprFault::Recursion);
    EXPECT_EQ(ctx.evaluate("S3").toString(), std::to_string(limit - 1));
}

}  // namespace
