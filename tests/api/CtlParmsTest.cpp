// The keywords of qwctl as the control request's record takes them: the
// code of each, the words it keeps, and the refusals setCtlParms answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/CtlParms.h"

// Builds an argv of "qwctl", "-g" and one row's words, and has a fresh CtlParms read it from index
// 2, where the keyword stands. A row with a nonzero result ends there; an accepted row is then
// compared on code, word list, event name and the caller's user id. The word list comes from
// machines() for PURGE and from classes() for every other code.
TEST(CtlParms, KeywordsGiveTheirCodesAndWords) {
    struct Case {
        std::vector<std::string> words;
        // 0 accepts the words. In the rows, purge without a machine gives -1, capture without an
        // event -3, dumplogs with an extra word -4, and other refusals -2. Keywords are
        // case-sensitive: "Stop" gives -2.
        int result;
        int code;                          // when result is 0
        std::vector<std::string> classes;  // or the machines of purge
        std::string event;
    } cases[] = {
        {{"start"}, 0, CtlParms::START, {}, ""},
        {{"start", "drained"}, 0, CtlParms::START_DRAINED, {}, ""},
        {{"start", "now"}, -2, 0, {}, ""},
        {{"stop"}, 0, CtlParms::SHUTDOWN, {}, ""},
        {{"recycle"}, 0, CtlParms::RECYCLE, {}, ""},
        {{"reconfig"}, 0, CtlParms::RECONFIG, {}, ""},
        {{"drain"}, 0, CtlParms::DRAIN, {}, ""},
        {{"drain", "startd"}, 0, CtlParms::DRAINSTARTD, {}, ""},
        {{"drain", "schedd"}, 0, CtlParms::DRAINSCHEDD, {}, ""},
        {{"drain", "schedd", "x"}, -2, 0, {}, ""},
        {{"drain", "startd", "a", "b"}, 0, CtlParms::DRAINCLASS, {"a", "b"}, ""},
        {{"drain", "startd", "allclasses"}, 0, CtlParms::DRAINCLASS, {"allclasses"}, ""},
        {{"resume"}, 0, CtlParms::RESUME, {}, ""},
        {{"resume", "startd"}, 0, CtlParms::RESUMESTARTD, {}, ""},
        {{"resume", "schedd"}, 0, CtlParms::RESUMESCHEDD, {}, ""},
        {{"resume", "startd", "c"}, 0, CtlParms::RESUMECLASS, {"c"}, ""},
        {{"resume", "kbdd"}, -2, 0, {}, ""},
        {{"flush"}, 0, CtlParms::FLUSH, {}, ""},
        {{"suspend"}, 0, CtlParms::SUSPEND, {}, ""},
        {{"purge"}, -1, 0, {}, ""},
        {{"purge", "m1", "m2"}, 0, CtlParms::PURGE, {"m1", "m2"}, ""},
        {{"capture"}, -3, 0, {}, ""},
        {{"capture", "ev"}, 0, CtlParms::CAPTURE, {}, "ev"},
        {{"capture", "ev", "more"}, -2, 0, {}, ""},
        {{"version"}, 0, CtlParms::VERSION, {}, ""},
        {{"dumplogs"}, 0, CtlParms::DUMPLOGS, {}, ""},
        {{"dumplogs", "now"}, -4, 0, {}, ""},
        {{"ckconfig"}, 0, CtlParms::CKCONFIG, {}, ""},
        {{"rmshm"}, 0, CtlParms::RMSHM, {}, ""},
        {{"Stop"}, -2, 0, {}, ""},
        {{"halt"}, -2, 0, {}, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words = {"qwctl", "-g"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of words, so words must be complete before this loop
        // and must outlive the call.
        for (std::string& w : words) argv.push_back(w.data());
        CtlParms p;
        std::string what = testing::PrintToString(c.words);
        ASSERT_EQ(p.setCtlParms(static_cast<int>(argv.size()), argv.data(), 2), c.result) << what;
        if (c.result != 0) continue;
        EXPECT_EQ(p.code(), c.code) << what;
        // Rows without list words expect an empty list here, which also shows that "startd" in
        // "drain startd" is not kept as a class.
        const Vector<string>& list = c.code == CtlParms::PURGE ? p.machines() : p.classes();
        std::vector<std::string> got;
        for (int i = 0; i < list.size(); ++i) got.push_back(list[i].str());
        EXPECT_EQ(got, c.classes) << what;
        EXPECT_EQ(p.eventName().str(), c.event) << what;
        EXPECT_EQ(p.userId(), static_cast<int>(::getuid())) << what;
    }
}
