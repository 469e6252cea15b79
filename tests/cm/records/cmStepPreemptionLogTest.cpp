// The preemption history of a step: one "#"-separated line per event (kind,
// start, who, end, code), newest last; a resume line replaces a resume line
// that ends the history, so that only the latest resume after a preemption
// is kept.
#include <gtest/gtest.h>

#include <string>

#include "cm/records/cmStep.h"

namespace {

void record(cmStep& s, int kind, int64_t start, const char* who, int64_t end, int code) {
    s.preemptLogKind = kind;
    s.preemptLogStart = start;
    s.preemptLogName = who;
    s.preemptLogEnd = end;
    s.preemptLogCode = code;
    EXPECT_EQ(0, s.generatePreemptionLog());
}

// The fields of the lines, times left out (they are local times).
std::string shape(const std::string& history) {
    std::string out;
    size_t at = 0;
    while (at < history.size()) {
        size_t nl = history.find('\n', at);
        std::string line = history.substr(at, nl - at);
        size_t f1 = line.find('#'), f2 = line.find('#', f1 + 1), f3 = line.find('#', f2 + 1),
               f4 = line.find('#', f3 + 1);
        out += line.substr(0, f1) + "|" + line.substr(f2 + 1, f3 - f2 - 1) + "|" +
               line.substr(f4 + 1) + ";";
        at = nl == std::string::npos ? history.size() : nl + 1;
    }
    return out;
}

TEST(StepPreemptionLog, ResumesReplaceTheResumeBeforeThem) {
    cmStep* s = new cmStep;
    s->get_ref(nullptr);
    record(*s, 0, 1000, "user", -1, 0);
    record(*s, 1, 2000, "user", -1, 1);
    record(*s, 1, 3000, "user", -1, 1);
    EXPECT_EQ("P|user|RN#;R|user|PM#;", shape(s->preemptionHistory.str()));
    record(*s, 0, 4000, "node01.9.0", -1, 3);
    record(*s, 1, 5000, "user", -1, 1);
    EXPECT_EQ("P|user|RN#;R|user|PM#;P|node01.9.0|TD#;R|user|PM#;",
              shape(s->preemptionHistory.str()));
    s->rel_ref(nullptr);
}

TEST(StepPreemptionLog, UnknownKindsAndCodesAndNegativeTimesShowNA) {
    cmStep* s = new cmStep;
    s->get_ref(nullptr);
    record(*s, 7, -1, "x", -5, 9);
    EXPECT_EQ("N/A#N/A#x#N/A#N/A#\n", s->preemptionHistory.str());
    s->rel_ref(nullptr);
}

}  // namespace
