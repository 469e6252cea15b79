// The central manager's minimal record: it cannot travel, answers no field
// and leaves an element it is given with the caller.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cm/records/cmContext.h"
#include "stream/QwStream.h"
#include "util/ElementValue.h"

namespace {

struct Memory : datum {
    ~Memory() { free(data); }
};

}  // namespace

TEST(cmContextRecord, WritesNothingAnswersNothingStoresNothing) {
    cmContext rec;
    EXPECT_EQ(rec.type(), QW_CONTEXT);
    EXPECT_EQ(rec.fetch(1), nullptr);
    EXPECT_EQ(rec.fetch("anything"), nullptr);

    IntElement value(3);
    EXPECT_EQ(rec.insert(1, &value), 0);
    int v = 0;
    EXPECT_EQ(value.to_int(v), 1);  // still the caller's, untouched
    EXPECT_EQ(v, 3);

    Memory mem;
    {
        QwStream s(&mem, XDR_ENCODE);
        EXPECT_EQ(rec.encode(s), 0);
        EXPECT_EQ(rec.route(s), 0);
    }
}

TEST(cmContextRecord, CountsReferencesLikeEveryRecord) {
    auto* rec = new cmContext;
    EXPECT_EQ(rec->get_ref("a"), 1);
    EXPECT_EQ(rec->rel_ref("a"), 0);  // deleted
}
