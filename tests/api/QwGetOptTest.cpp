// The option parser of the commands: letters, values, the three kinds of
// word lists, words of no option, and the first pass for -?, -H and -v.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/QwGetOpt.h"

namespace {

// What the parser handed out, one entry per option: the letter, then its
// value or its list's words.
std::vector<std::string> parse(const char* optstring, std::vector<std::string> words) {
    words.insert(words.begin(), "qwtest");
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    QwGetOpt opts(static_cast<int>(words.size()), argv.data(), optstring);
    std::vector<std::string> out;
    char c = 0;
    while (opts.next(&c) == 0) {
        std::string entry(1, c);
        if (opts.value()) entry += "=" + std::string(opts.value());
        if (char** list = opts.list(); list && opts.check_valid_optlist()) {
            for (char** p = list; *p; ++p) entry += std::string(" ") + *p;
        }
        out.push_back(entry);
    }
    return out;
}

TEST(QwGetOpt, OptionsValuesAndListsInTheOrderOfTheWords) {
    const char* qwq = "DX^j^h^u^c^xdspblr!%f!%wR^W";
    struct Case {
        const char* optstring;
        std::vector<std::string> words;
        std::vector<std::string> out;
    } cases[] = {
        {qwq, {"-u", "alice", "bob", "-h", "node1"}, {"u alice bob", "h node1"}},
        {qwq, {"-l", "-x"}, {"l", "x"}},
        {qwq, {"a.1", "-l", "b.2"}, {"@=a.1", "l", "@=b.2"}},
        {qwq, {"-f", "%id", "%st", "a.1"}, {"f %id %st", "@=a.1"}},
        {qwq, {"-u"}, {"u"}},
        {qwq, {"-?"}, {"?"}},
        {qwq, {"-q", "x"}, {"q", "@=x"}},
        {"n:v", {"-n", "5", "-n7", "-n"}, {"n=5", "n=7", "n"}},
        {"U#R:", {"-U", "+alice", "-bob", "carol", "-R", "r1"}, {"U +alice -bob carol", "R=r1"}},
        {"U^", {"-U", "+alice", "-bob"}, {"U +alice", "b"}},
        // A signed list's leading word is its own though it reads like an option.
        {"G#s:R:", {"-G", "-staff", "-R", "r1"}, {"G -staff", "R=r1"}},
        {"G#s:R:", {"-G", "+a", "-staff", "-R", "r1"}, {"G +a", "s=taff", "R=r1"}},
        {"d#R:", {"-d", "-R", "1"}, {"d", "R=1"}},
        {qwq, {"-", "--"}, {"@=-", "-"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse(c.optstring, c.words), c.out) << testing::PrintToString(c.words);
}

TEST(QwGetOpt, TheFirstPassPassesOverEveryOtherLetter) {
    EXPECT_EQ(parse("?Hv", {"-u", "alice", "-H", "-v"}),
              (std::vector<std::string>{"u", "@=alice", "H", "v"}));
}

}  // namespace
