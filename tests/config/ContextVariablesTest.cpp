// Records as variable sources: expressions read a record's fields through
// Context::fetch(name), take each element as a value and give it back.
#include <gtest/gtest.h>

#include <strings.h>

#include <cstdint>
#include <string>

#include "config/ContextVariables.h"
#include "config/QwConfig.h"
#include "config/support/ConfigTestSupport.h"
#include "util/ElementValue.h"
#include "util/SimpleVector.h"

namespace {

class CountedInt : public IntElement {
  public:
    static int live;
    explicit CountedInt(int v) : IntElement(v) { ++live; }
    ~CountedInt() override { --live; }
};
int CountedInt::live = 0;

bool same(const char* a, const char* b) {
    return strcasecmp(a, b) == 0;
}

// A machine-like record: its fields by name, any case.
class FakeMachine : public Context {
  public:
    int fetches = 0;
    Context inner;  // a record-valued field

    Element* fetch(const char* name) override {
        ++fetches;
        if (same(name, "LoadAvg")) return Element::allocate_float(1.5);
        if (same(name, "Cpus")) return Element::allocate_int(8);
        if (same(name, "Memory")) return Element::allocate_int64(int64_t{1} << 33);
        if (same(name, "Arch")) return Element::allocate_string("x86_64");
        if (same(name, "Feature")) {
            SimpleVector<string> v;
            v.insert(string("gpu"));
            v.insert(string("ib"));
            return Element::allocate_array(QW_STRING, v);
        }
        if (same(name, "Pool")) {
            SimpleVector<int> v;
            v.insert(1);
            v.insert(4);
            return Element::allocate_array(QW_INTEGER, v);
        }
        if (same(name, "Speeds")) {
            SimpleVector<double> v;
            v.insert(1.5);
            return Element::allocate_array(QW_FLOAT, v);
        }
        if (same(name, "Counted")) return new CountedInt(5);
        if (same(name, "Sub")) return &inner;
        return nullptr;
    }
};

// A step-like record that knows a few names of its own.
class FakeStep : public Context {
  public:
    Element* fetch(const char* name) override {
        if (same(name, "Cpus")) return Element::allocate_int(2);
        if (same(name, "QDate")) return Element::allocate_int(600);
        return nullptr;
    }
};

class ContextEval : public ::testing::Test {
  protected:
    Expression* parse(const char* text) {
        Expression* e = scan(text);
        EXPECT_NE(e, nullptr) << text;
        exprs.push_back(e);
        return e;
    }
    void TearDown() override {
        for (Expression* e : exprs) free_expr(e);
    }
    std::vector<Expression*> exprs;
    FakeMachine machine;
    FakeStep step;
};

TEST_F(ContextEval, NumbersTextsAndLists) {
    float prio = 0;
    EXPECT_EQ(evaluate_float(parse("MACHPRIO = 0 - (LoadAvg)"), &prio, &machine), 0);
    EXPECT_FLOAT_EQ(prio, -1.5f);
    int i = 0;
    EXPECT_EQ(evaluate_int(parse("Cpus * 2"), &i, &machine), 0);
    EXPECT_EQ(i, 16);
    int64_t big = 0;
    EXPECT_EQ(evaluate_int(parse("Memory / 2"), &big, &machine), 0);
    EXPECT_EQ(big, int64_t{1} << 32);
    double d = 0;
    EXPECT_EQ(evaluate_float(parse("Cpus + 0.5"), &d, &machine), 0);
    EXPECT_DOUBLE_EQ(d, 8.5);

    struct Case {
        const char* text;
        int want;
    } cases[] = {
        {"Arch == \"X86_64\" && Feature == \"gpu\"", 1},
        {"Feature == \"fpga\"", 0},
        {"Feature != \"fpga\"", 1},
        {"Pool == 4", 1},
        {"Pool == 2", 0},
        {"Speeds == 1.5", 1},
    };
    for (const Case& c : cases) {
        int ok = -1;
        EXPECT_EQ(evaluate_bool(parse(c.text), &ok, &machine), 0) << c.text;
        EXPECT_EQ(ok, c.want) << c.text;
    }
}

TEST_F(ContextEval, WhatARecordCannotAnswerIsUndetermined) {
    int ok = 7;
    EXPECT_EQ(evaluate_bool(parse("NoSuch > 1"), &ok, &machine),
              static_cast<int>(ExprFault::UnknownVariable));
    EXPECT_EQ(ok, 7);  // left alone
    EXPECT_EQ(evaluate_bool(parse("Sub == 1"), &ok, &machine),
              static_cast<int>(ExprFault::TypeClash));
    EXPECT_EQ(evaluate_bool(parse("Arch > 1"), &ok, &machine),
              static_cast<int>(ExprFault::TypeClash));
    // Three-valued logic still decides what it can.
    EXPECT_EQ(evaluate_bool(parse("NoSuch > 1 || Cpus == 8"), &ok, &machine), 0);
    EXPECT_EQ(ok, 1);
}

TEST_F(ContextEval, SourcesAreSearchedInOrderAndMayMix) {
    int cpus = 0;
    Expression* e = parse("Cpus");
    EXPECT_EQ(evaluate_int(e, &cpus, &step, &machine), 0);
    EXPECT_EQ(cpus, 2);
    EXPECT_EQ(evaluate_int(e, &cpus, &machine, &step), 0);
    EXPECT_EQ(cpus, 8);
    // A null record is skipped.
    EXPECT_EQ(evaluate_int(e, &cpus, static_cast<Context*>(nullptr), &machine), 0);
    EXPECT_EQ(cpus, 8);
    // Plain variable tables and records together.
    ExprVariableMap table;
    table.set("Cpus", ExprValue::integer(64));
    EXPECT_EQ(evaluate_int(e, &cpus, &table, &machine), 0);
    EXPECT_EQ(cpus, 64);
    int q = 0;
    EXPECT_EQ(evaluate_int(parse("QDate + Cpus"), &q, &machine, &table, &step), 0);
    EXPECT_EQ(q, 608);
    ExprValue v = evaluate_expr(parse("Feature"), &step, &machine);
    EXPECT_EQ(v.type(), ExprValue::LIST);
}

TEST_F(ContextEval, EveryFetchedValueIsGivenBack) {
    CountedInt::live = 0;
    int v = 0;
    EXPECT_EQ(evaluate_int(parse("Counted + Counted * Counted"), &v, &machine), 0);
    EXPECT_EQ(v, 30);
    EXPECT_EQ(CountedInt::live, 0);
    EXPECT_GE(machine.fetches, 3);
    // A record answered as a field is its owner's and survives.
    int ok = 0;
    evaluate_bool(parse("Sub == 1"), &ok, &machine);
    EXPECT_EQ(machine.inner.display_ref(), 0);
}

TEST_F(ContextEval, StanzasAnswerTheirKeywords) {
    cfgtest::TempDir dir;
    QwConfig cfg;
    ASSERT_TRUE(cfg.readFiles(dir.write("q.cfg",
                                        "n1: type = machine\n"
                                        "    max_jobs_scheduled = 12\n"
                                        "    feature = gpu\n"
                                        "    pool_list = 7\n")))
        << cfg.lastError().text();
    ConfigStanza* n1 = cfg.stanza("n1", config_type::MACHINE);
    ASSERT_NE(n1, nullptr);
    int ok = 0;
    EXPECT_EQ(evaluate_bool(parse("MAX_JOBS_SCHEDULED > 10 && Feature == \"gpu\" && "
                                  "Pool_List == 7 && run_startd == 1"),
                            &ok, n1),
              0);
    EXPECT_EQ(ok, 1);
    n1->rel_ref("test");
}

}  // namespace
