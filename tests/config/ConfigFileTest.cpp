// The file grammar: tables of files that are refused, each with the
// "file:line: reason" it must be refused with, and of files that read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ConfigParser.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "config/support/ConfigTestSupport.h"

namespace {

using cfgtest::LogCapture;
using cfgtest::TempDir;

// The error text with the directory taken out of every file name.
std::string relative(const std::string& text, const std::string& dir) {
    // Works on a copy, so the caller's error text keeps its full paths and can still be looked for
    // in the log.
    std::string out = text;
    // The slash belongs to the prefix, so that a file name starts clean and a directory such as
    // /tmp/t is not matched inside /tmp/t2/.
    std::string prefix = dir + "/";
    // Each pass erases one occurrence and so shortens the text, which is what ends the loop. All
    // occurrences have to go, since one message can name two files: with dir /tmp/t,
    // "/tmp/t/admin.cfg:1: ... (first at /tmp/t/quern.cfg:2)" becomes "admin.cfg:1: ... (first at
    // quern.cfg:2)".
    for (size_t p; (p = out.find(prefix)) != std::string::npos;) out.erase(p, prefix.size());
    return out;
}

// One row is one test. The members point to string literals, which live for the whole run, so a
// row can be copied into a test parameter freely. Read through such a pointer, a text ends at its
// first NUL byte, which is why one row needs help in the test body.
struct BadFile {
    // Also the source of the test's name, in which each character other than a letter or digit
    // turns into '_'; two rows must still differ after that change. The title "NUL byte" is
    // compared in the test body as well, so it has to be renamed in both places.
    const char* what;
    const char* config;  // quern.cfg
    // Null differs from an empty text: with null no admin.cfg is written, while "" would create an
    // empty file.
    const char* admin;   // admin.cfg, null for none
    // Compared as a whole, after the test's directory is taken out. A fault of a whole file has no
    // line number, as in "nothere.cfg: cannot open the file: No such file or directory".
    const char* error;   // expected "file:line: reason"
};

// Enough of a quern.cfg to lead the reader on to the second file. A fault in admin.cfg is numbered
// by that file's own lines: a comment, a label line and then a bad run_schedd give admin.cfg:3.
const char* const kAdmin = "ADMIN_FILE = admin.cfg\n";

const BadFile kBadFiles[] = {
    // Lines.
    {"unknown keyword", "CM_PORT = 9614\nFOO = 1\n", nullptr,
     "quern.cfg:2: unknown keyword \"FOO\" (or a stanza keyword before its stanza's label line)"},
    {"no equals sign", "# comment\njust words\n", nullptr,
     "quern.cfg:2: expected \"keyword = value\", found \"just words\""},
    {"blank inside a keyword", "my key = 1\n", nullptr, "quern.cfg:1: bad keyword \"my key\""},
    {"value without keyword", "  = 3\n", nullptr, "quern.cfg:1: a value without a keyword"},
    {"continuation at the end", "QUERN_ADMIN = a \\\n", nullptr,
     "quern.cfg:1: the last line ends with a continuation \"\\\""},
    {"continued line keeps its first line number", "\nQUERN_ADMIN = a \\\n  b \\\n  c\nX = 1\n",
     nullptr,
     "quern.cfg:5: unknown keyword \"X\" (or a stanza keyword before its stanza's label line)"},
    {"NUL byte", "CM_PORT = 1\nLOG = a\0b\n", nullptr, "quern.cfg:2: a NUL byte in the line"},
    // Typed values and bounds.
    {"integer with letters", "CM_PORT = 96x4\n", nullptr,
     "quern.cfg:1: CM_PORT: \"96x4\" is not a whole number"},
    {"port above its bound", "CM_PORT = 70000\n", nullptr,
     "quern.cfg:1: CM_PORT: 70000 is out of range (1 to 65535)"},
    {"keyword in any case, reported as written", "cm_port = 0\n", nullptr,
     "quern.cfg:1: cm_port: 0 is out of range (1 to 65535)"},
    {"empty integer", "COLLECTOR_PORT =\n", nullptr,
     "quern.cfg:1: COLLECTOR_PORT: \"\" is not a whole number"},
    {"64-bit overflow", "MAX_CM_LOG = 99999999999999999999\n", nullptr,
     "quern.cfg:1: MAX_CM_LOG: 99999999999999999999 is out of range (0 to 1099511627776)"},
    {"negative interval", "MIN_CM_CYCLE_DELAY = -1\n", nullptr,
     "quern.cfg:1: MIN_CM_CYCLE_DELAY: -1 is out of range (0 to 2147483647)"},
    {"truth value", "TRUNC_CM_LOG_ON_OPEN = maybe\n", nullptr,
     "quern.cfg:1: TRUNC_CM_LOG_ON_OPEN: \"maybe\" is not true or false"},
    {"real", "CM_LOADAVG_INCREMENT = fast\n", nullptr,
     "quern.cfg:1: CM_LOADAVG_INCREMENT: \"fast\" is not a number"},
    {"real out of range", "CM_LOADAVG_INCREMENT = -0.5\n", nullptr,
     "quern.cfg:1: CM_LOADAVG_INCREMENT: -0.5 is out of range (0 to 1000000)"},
    {"scheduler name", "SCHEDULER_TYPE = fastest\n", nullptr,
     "quern.cfg:1: SCHEDULER_TYPE: \"fastest\" is not one of hold_and_defer, backfill, api"},
    {"scheduler number", "SCHEDULER_TYPE = 3\n", nullptr,
     "quern.cfg:1: SCHEDULER_TYPE: \"3\" is not one of hold_and_defer, backfill, api"},
    {"debug category", "CM_DEBUG = locking bogus\n", nullptr,
     "quern.cfg:1: CM_DEBUG: \"bogus\" is not a debug category"},
    {"unclosed quote", "LOG = \"/var/log\n", nullptr,
     "quern.cfg:1: LOG: the quoted text \"\"/var/log\" has no closing '\"'"},
    {"expression", "MACHPRIO = 0 - (LoadAvg\n", nullptr,
     "quern.cfg:1: MACHPRIO: bad expression: expected ')' at the end of the text to close '(' "
     "at column 5 at column 13"},
    {"expression written as a statement", "SYSPRIO = SYSPRIO = 1\n", nullptr,
     "quern.cfg:1: SYSPRIO: write the expression without \"SYSPRIO =\""},
    {"machine START expression", "n1: type = machine\n  start = LoadAvg <\n", nullptr,
     "quern.cfg:2: start: bad expression: expected an operand at the end of the text at column "
     "10"},
    {"empty expression", "SYSPRIO =\n", nullptr, "quern.cfg:1: SYSPRIO: an expression is required"},
    // $(NAME) expansion.
    {"expansion of no keyword", "LOG = $(NOPE)/x\n", nullptr,
     "quern.cfg:1: $(NOPE) names no keyword of the configuration"},
    {"expansion loop", "LOG = $(SPOOL)/a\nSPOOL = $(LOG)/b\n", nullptr,
     "quern.cfg:2: $(LOG) refers to itself"},
    {"unclosed expansion", "LOG = $(LOCAL_DIR/x\n", nullptr, "quern.cfg:1: \"$(\" without \")\""},
    {"expanded value is read by its kind", "LOCAL_DIR = 12x\nCM_PORT = $(LOCAL_DIR)\n", nullptr,
     "quern.cfg:2: CM_PORT: \"12x\" is not a whole number"},
    // Stanzas.
    {"stanza without type", "node1:\n  run_startd = true\n", nullptr,
     "quern.cfg:1: stanza \"node1\" has no type (as \"node1: type = machine\")"},
    {"unknown stanza type", "\nnode1: type = computer\n", nullptr,
     "quern.cfg:2: unknown stanza type \"computer\""},
    {"type given twice", "node1: type = machine\n  type = class\n", nullptr,
     "quern.cfg:2: the type of stanza \"node1\" is given twice (first on line 1)"},
    {"bad stanza name", "no de: type = machine\n", nullptr,
     "quern.cfg:1: bad stanza name \"no de\""},
    // Terminal control sequences and bytes outside ASCII are written escaped.
    {"bad stanza name with terminal bytes", "n\x1b]0;x\x07\xc3\xa9\\\": type = machine\n", nullptr,
     "quern.cfg:1: bad stanza name \"n\\x1b]0;x\\x07\\xc3\\xa9\\\\\\\"\""},
    {"stanza written twice", "node1: type = machine\nnode1: type = machine\n", nullptr,
     "quern.cfg:2: machine stanza \"node1\" is written twice (first at quern.cfg:1)"},
    {"same name in two types is fine, twice in one is not",
     "x: type = user\nx: type = group\nx: type = user\n", nullptr,
     "quern.cfg:3: user stanza \"x\" is written twice (first at quern.cfg:1)"},
    {"keyword of another stanza type", "batch: type = class\n  run_startd = true\n", nullptr,
     "quern.cfg:2: \"run_startd\" is not a keyword of class stanzas"},
    {"global keyword after a label line", "n1: type = machine\nCM_PORT = 1\n", nullptr,
     "quern.cfg:2: \"CM_PORT\" is not a keyword of machine stanzas"},
    {"stanza value out of range", "n1: type = machine\n  max_jobs_scheduled = -2\n", nullptr,
     "quern.cfg:2: max_jobs_scheduled: -2 is out of range (-1 to 2147483647)"},
    {"the own cluster's name is kept", "qw_cluster: type = cluster\n", nullptr,
     "quern.cfg:1: the cluster stanza name \"qw_cluster\" is kept for the global keywords"},
    // Substanzas.
    {"substanza outside a stanza", "user alice { maxjobs = 1 }\n", nullptr,
     "quern.cfg:1: a substanza outside of any stanza"},
    {"substanza of a machine", "n1: type = machine\n  user alice { maxjobs = 1 }\n", nullptr,
     "quern.cfg:2: a machine stanza has no \"user\" substanzas"},
    {"unclosed substanza at the end", "c: type = class\n  user alice {\n    maxjobs = 1\n", nullptr,
     "quern.cfg:2: the substanza user \"alice\" is not closed with \"}\""},
    {"unclosed substanza before a label",
     "c: type = class\n  user alice {\n    maxjobs = 1\nd: type = class\n", nullptr,
     "quern.cfg:2: the substanza user \"alice\" is not closed with \"}\""},
    {"brace without substanza", "c: type = class\n}\n", nullptr,
     "quern.cfg:2: \"}\" without an open substanza"},
    {"nested substanza", "c: type = class\n  user a {\n  user b {\n", nullptr,
     "quern.cfg:3: substanzas do not nest"},
    {"one-line substanza without brace", "c: type = class\n  user a { maxjobs = 1\n", nullptr,
     "quern.cfg:2: a substanza written on one line must end with \"}\""},
    {"substanza keyword", "c: type = class\n  user a { maxjobz = 1 }\n", nullptr,
     "quern.cfg:2: \"maxjobz\" is not a keyword of class user substanzas"},
    {"substanza value", "c: type = class\n  user a {\n    maxqueued = x\n  }\n", nullptr,
     "quern.cfg:3: maxqueued: \"x\" is not a whole number"},
    {"substanza twice", "c: type = class\n  user a { maxjobs = 1 }\n  user a { maxjobs = 2 }\n",
     nullptr, "quern.cfg:3: user substanza \"a\" is written twice in stanza \"c\""},
    // What stanzas say about one another.
    {"two primary central managers",
     "a: type = machine\n  central_manager = true\nb: type = machine\n  central_manager = "
     "true\n",
     nullptr,
     "quern.cfg:4: machine \"b\" is a second primary central manager (the first is \"a\"; "
     "mark others central_manager = alt)"},
    {"central manager in the default machine",
     "default: type = machine\n  central_manager = true\na: type = machine\nb: type = "
     "machine\n",
     nullptr,
     "quern.cfg:2: machine \"b\" is a second primary central manager (the first is \"a\"; "
     "mark others central_manager = alt)"},
    {"unknown adapter", "a: type = machine\n  adapter_stanzas = eth0\n", nullptr,
     "quern.cfg:2: adapter_stanzas: there is no adapter stanza \"eth0\""},
    {"unknown region", "r1: type = region\na: type = machine\n  region = r2\n", nullptr,
     "quern.cfg:3: region: there is no region stanza \"r2\""},
    {"two local clusters",
     "c1: type = cluster\n  local = true\nc2: type = cluster\n  local = yes\n", nullptr,
     "quern.cfg:4: local: cluster \"c2\" and cluster \"c1\" cannot both be"},
    {"preempt method", "c: type = class\n  preempt_class = small(all, kill)\n", nullptr,
     "quern.cfg:2: preempt_class: small: \"kill\" is not suspend, vacate, remove, system_hold or "
     "user_hold"},
    {"preempt rule type", "c: type = class\n  preempt_class = small(some)\n", nullptr,
     "quern.cfg:2: preempt_class: small: \"some\" is not all or enough"},
    {"start rule without count", "c: type = class\n  start_class = small allclasses(4)\n", nullptr,
     "quern.cfg:2: start_class: small needs one task count, as small(4)"},
    {"start rule count", "c: type = class\n  start_class = small(-1)\n", nullptr,
     "quern.cfg:2: start_class: small: \"-1\" is not a task count (0 to 2147483647)"},
    {"unclosed rule", "default: type = class\n  start_class = small(4\n", nullptr,
     "quern.cfg:2: start_class: \"(\" without \")\" after small"},
    {"floating resource without total", "FLOATING_RESOURCES = licence(2) tape\n", nullptr,
     "quern.cfg:1: FLOATING_RESOURCES: tape needs its total, as tape(4)"},
    {"floating resource total", "FLOATING_RESOURCES = licence(-2)\n", nullptr,
     "quern.cfg:1: FLOATING_RESOURCES: licence: \"-2\" is not a total (0 to "
     "999999999999999999)"},
    {"floating resource twice", "FLOATING_RESOURCES = licence(2), licence(3)\n", nullptr,
     "quern.cfg:1: FLOATING_RESOURCES: licence is named twice"},
    // Two files.
    {"missing administration file", "ADMIN_FILE = nothere.cfg\n", nullptr,
     "nothere.cfg: cannot open the file: No such file or directory"},
    {"empty administration file name", "ADMIN_FILE =\n", nullptr,
     "quern.cfg:1: ADMIN_FILE: no file named"},
    {"fault in the administration file is reported there", kAdmin,
     "# machines\nn1: type = machine\n  run_schedd = sometimes\n",
     "admin.cfg:3: run_schedd: \"sometimes\" is not true or false"},
    {"administration file may not name another", kAdmin, "ADMIN_FILE = more.cfg\n",
     "admin.cfg:1: ADMIN_FILE may be set only in the configuration file"},
    {"stanza in both files", "ADMIN_FILE = admin.cfg\nn1: type = machine\n", "n1: type = machine\n",
     "admin.cfg:1: machine stanza \"n1\" is written twice (first at quern.cfg:2)"},
    {"ADMIN_FILE after a label line belongs to the stanza", "n1: type = machine\nADMIN_FILE = a\n",
     nullptr, "quern.cfg:2: \"ADMIN_FILE\" is not a keyword of machine stanzas"},
    {"global keyword of the administration file", kAdmin, "CM_PORT = 123456\n",
     "admin.cfg:1: CM_PORT: 123456 is out of range (1 to 65535)"},
};

// Holds no state of its own. The directory, the log capture and the configuration are made afresh
// in the test body, so a row can run alone or in any order.
class ConfigBadFiles : public ::testing::TestWithParam<BadFile> {};

// A refused file must make the read fail, leave the configuration marked as not read, and leave
// the full reason in lastError(). A new refusal usually needs no more than a new row in the table.
TEST_P(ConfigBadFiles, IsRefusedWithFileLineAndReason) {
    const BadFile& c = GetParam();
    TempDir dir;
    // The NUL case holds a NUL byte: write what the literal holds.
    std::string config = c.config;
    // Through c.config the text ends after "LOG = a" and would hold no NUL byte at all. The length
    // has to be given by hand: 12 characters for the first line with its newline, 7 for "LOG = a",
    // then the NUL, the b and the last newline make 22. A changed text needs a new count.
    if (std::string(c.what) == "NUL byte") config = std::string("CM_PORT = 1\nLOG = a\0b\n", 22);
    std::string path = dir.write("quern.cfg", config);
    // Has to be on disk before readFiles, which opens it when quern.cfg names it.
    if (c.admin) dir.write("admin.cfg", c.admin);
    // Made before the read, so that it is there to catch what the read logs.
    LogCapture log;
    QwConfig cfg;
    EXPECT_FALSE(cfg.readFiles(path));
    EXPECT_FALSE(cfg.isRead());
    // The reader names files by their full path, which the table cannot know beforehand, hence
    // relative() on the actual text. The log is searched for the text with the path still in it.
    EXPECT_EQ(relative(cfg.lastError().text(), dir.path()), c.error);
    // The refusal is logged, with the same text.
    EXPECT_EQ(log.count(cfg.lastError().text()), 1);
}

// The rows appear under the prefix Table/ConfigBadFiles, each with its own name, so a single
// failing row can be picked with a test filter. googletest refuses duplicate names.
INSTANTIATE_TEST_SUITE_P(Table, ConfigBadFiles, ::testing::ValuesIn(kBadFiles),
                         [](const ::testing::TestParamInfo<BadFile>& info) {
                             // Parameter names may hold letters, digits and underscores, so
                             // blanks, commas, '$' and '-' are replaced: "64-bit overflow" becomes
                             // 64_bit_overflow.
                             std::string n;
                             // The cast inside the loop matters because char may be signed and
                             // isalnum is undefined for negative values other than EOF.
                             for (const char* p = info.param.what; *p; ++p)
                                 n += (isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
                             return n;
                         });

// The directory exists but none.cfg is not written into it, so the open itself fails and the error
// has no line to name. The wording is the same as for an administration file that is missing.
TEST(ConfigFileLimits, MissingConfigurationFile) {
    TempDir dir;
    QwConfig cfg;
    LogCapture log;
    EXPECT_FALSE(cfg.readFiles(dir.path() + "/none.cfg"));
    EXPECT_EQ(relative(cfg.lastError().text(), dir.path()),
              "none.cfg: cannot open the file: No such file or directory");
}

// A file without content is not a fault: the read succeeds and the built-in defaults stand, but
// the warning tells an administrator who named the wrong file.
TEST(ConfigFileLimits, EmptyConfigurationFileIsReadWithAWarning) {
    TempDir dir;
    // The first text has no bytes at all, the second has lines but nothing in them that counts;
    // both must give the same warning.
    for (const char* text : {"", "# only a comment\n\n"}) {
        // A new capture for each round, so that the expected count of 1 covers this round's
        // warning and not the sum of both.
        LogCapture log;
        QwConfig cfg;
        std::string path = dir.write("empty.cfg", text);
        EXPECT_TRUE(cfg.readFiles(path));
        // The warning quotes the path just as it was passed to readFiles, so it is compared
        // without relative().
        EXPECT_EQ(log.count("the configuration file \"" + path +
                            "\" holds no keyword and no stanza"),
                  1);
    }
}

// Three bounds on size, each reported in its own way: a physical line, a line joined from short
// ones, and the file as a whole. The same configuration object is used for the three refusals, so
// each must replace the error left by the one before.
TEST(ConfigFileLimits, TooLongLineAndTooLargeFile) {
    TempDir dir;
    LogCapture log;
    // The keyword and equals sign take 14 characters before the value, so the line is that much
    // over the bound.
    std::string longLine = "QUERN_ADMIN = " + std::string(ConfigParser::kMaxLineChars, 'a') + "\n";
    QwConfig cfg;
    // The leading newline puts the long line second, which shows that the error names the line and
    // not just the file.
    EXPECT_FALSE(cfg.readFiles(dir.write("long.cfg", "\n" + longLine)));
    EXPECT_EQ(relative(cfg.lastError().text(), dir.path()),
              "long.cfg:2: the line is longer than 65536 characters");

    // A line joined from many continuation lines is bounded the same way.
    std::string joined = "QUERN_ADMIN = a";
    for (int i = 0; i < 20000; ++i) joined += " \\\n bbbb";
    EXPECT_FALSE(cfg.readFiles(dir.write("joined.cfg", joined + "\n")));
    EXPECT_EQ(relative(cfg.lastError().text(), dir.path()),
              "joined.cfg:1: the line is longer than 65536 characters");

    // One byte over the bound and without a newline, so the text is also one enormous line. The
    // expected error still speaks of the file's size and names no line: the size check has to win
    // over the line check.
    std::string big(ConfigParser::kMaxFileBytes + 1, '#');
    EXPECT_FALSE(cfg.readFiles(dir.write("big.cfg", big)));
    EXPECT_EQ(relative(cfg.lastError().text(), dir.path()),
              "big.cfg: the file is larger than 16777216 bytes");
}

// No line of this file is near the bound on a line's length, the first being about 1000 characters
// and the others far shorter. The size appears when references are replaced, so expansion needs a
// bound of its own.
TEST(ConfigFileLimits, ExpansionCannotGrowWithoutBound) {
    TempDir dir;
    LogCapture log;
    // Each level doubles the text: the bound on an expanded value stops it.
    std::string text = "LOCAL_DIR = " + std::string(1000, 'x') + "\n";
    // Seven levels, starting from 1000 characters: BIN would hold 2000, LOG 4000, SPOOL 8000,
    // EXECUTE 16000, COMM 32000, HISTORY 64000 and CM_LOG 128000.
    const char* chain[] = {"BIN", "LOG", "SPOOL", "EXECUTE", "COMM", "HISTORY", "CM_LOG"};
    std::string prev = "LOCAL_DIR";
    for (const char* k : chain) {
        // The first round writes "BIN = $(LOCAL_DIR)$(LOCAL_DIR)" and the next "LOG =
        // $(BIN)$(BIN)", so each keyword names the one before it twice.
        text += std::string(k) + " = $(" + prev + ")$(" + prev + ")\n";
        prev = k;
    }
    QwConfig cfg;
    EXPECT_FALSE(cfg.readFiles(dir.write("q.cfg", text)));
    // Looks for a part of the reason, so the test does not depend on the bound's figure or on
    // which keyword of the chain passes it first.
    EXPECT_NE(cfg.lastError().reason.find("after $(NAME) expansion"), std::string::npos)
        << cfg.lastError().text();
}

// ---- files that read --------------------------------------------------------

TEST(ConfigGrammar, CommentsContinuationsQuotesAndCase) {
    TempDir dir;
    // Two lines end in a carriage return and newline and must read like the others. A '#' starts a
    // comment at the start of a line or after a blank, but not inside quotes and not in the middle
    // of a word.
    std::string path = dir.write("q.cfg",
                                 "# a comment line \\\n"
                                 "   # an indented comment\r\n"
                                 "\n"
                                 "quern_admin = alice, bob \\\n"
                                 "              carol   # the administrators\n"
                                 "Cm_Port = 9000\r\n"
                                 "CM_PORT = 9001          # a later line wins\n"
                                 "LOG = \"/var/log/with # hash\"\n"
                                 "CM_LOG = /tmp/a#b\n"
                                 "CM_DEBUG = LOCKING, params 0x4000000\n");
    QwConfig cfg;
    ASSERT_TRUE(cfg.readFiles(path)) << cfg.lastError().text();
    QwCluster* c = cfg.cluster();
    // The continuation joins two lines into one list. Commas and blanks both separate names, and
    // the comment after carol is not taken as more names.
    EXPECT_EQ(c->administrators(), (std::vector<std::string>{"alice", "bob", "carol"}));
    // Cm_Port and CM_PORT are one keyword, so the second line replaces 9000; writing a global
    // keyword twice is not refused, unlike writing a stanza twice.
    EXPECT_EQ(c->cm_port(), 9001);
    EXPECT_EQ(c->log_dir(), "/var/log/with # hash");
    EXPECT_EQ(c->cm_log(), "/tmp/a#b");
    // Names in any case and a plain number may stand in one list, and their bits are combined: the
    // two names supply 0x20 and 0x20000, the number itself 0x4000000, together 0x4020020.
    EXPECT_EQ(c->cm_debug(), 0x20u | 0x20000u | 0x4000000u);
}

TEST(ConfigGrammar, FloatingResourcesKeepTheirOrderAndTotals) {
    TempDir dir;
    // The entries are separated once by a comma with a blank and once by a blank alone. The last
    // total is the highest one allowed, and zero is allowed too.
    std::string path =
        dir.write("q.cfg", "FLOATING_RESOURCES = licence(2), tape(0) big(999999999999999999)\n");
    QwConfig cfg;
    ASSERT_TRUE(cfg.readFiles(path)) << cfg.lastError().text();
    const std::vector<FloatingResource> f = cfg.cluster()->floating_resources();
    // ASSERT, because the lines below index the vector and would read past its end if an entry
    // were lost.
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0].name, "licence");
    EXPECT_EQ(f[0].total, 2);
    EXPECT_EQ(f[1].name, "tape");
    EXPECT_EQ(f[1].total, 0);
    // Eighteen nines need a 64-bit total; a 32-bit one could not hold the value.
    EXPECT_EQ(f[2].total, 999999999999999999LL);
}

TEST(ConfigGrammar, LabelLinesAndOneLineSubstanzas) {
    TempDir dir;
    // A type may stand on the label line or on a line of its own below it, and both the keyword
    // and its value are read in any case. A substanza may be closed on its own line, with ';'
    // between its keywords, or run over several lines.
    std::string path = dir.write("q.cfg",
                                 "n-1.example.com: type = machine\n"
                                 "n2:\n"
                                 "    type = Machine\n"
                                 "    feature = a b\n"
                                 "batch: TYPE = CLASS\n"
                                 "    user alice { maxjobs = 3; maxqueued = 4 }\n"
                                 "    user bob {\n"
                                 "        maxidle = 1\n"
                                 "    }\n"
                                 "    user carol { }\n");
    QwConfig cfg;
    ASSERT_TRUE(cfg.readFiles(path)) << cfg.lastError().text();
    // A stanza that is found comes with a reference, which the test gives back with rel_ref once
    // it is done with it.
    ConfigStanza* n1 = cfg.stanza("n-1.example.com", config_type::MACHINE);
    ASSERT_NE(n1, nullptr);
    // The stanza keeps the line of its label, the number that an error such as "first at
    // quern.cfg:1" needs.
    EXPECT_EQ(n1->line(), 1);
    n1->rel_ref("test");
    ConfigStanza* n2 = cfg.stanza("n2", config_type::MACHINE);
    ASSERT_NE(n2, nullptr);
    // The file writes the keyword as feature; lookups take it in any case.
    EXPECT_EQ(n2->getList("FEATURE"), (std::vector<std::string>{"a", "b"}));
    n2->rel_ref("test");
    ConfigStanza* batch = cfg.stanza("batch", config_type::CLASS);
    ASSERT_NE(batch, nullptr);
    // The lookup returns the base type. The cast is right because CLASS_USER was asked for, and a
    // null result stays null for the check that follows.
    auto* alice =
        static_cast<ClassUserStanza*>(batch->find_substanza("alice", config_type::CLASS_USER));
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(alice->maxjobs(), 3);
    EXPECT_EQ(alice->maxqueued(), 4);
    // Neither alice nor a default substanza says anything about maxidle, so the built-in -1 shows
    // through.
    EXPECT_EQ(alice->maxidle(), -1);
    alice->rel_ref("test");
    auto* bob =
        static_cast<ClassUserStanza*>(batch->find_substanza("bob", config_type::CLASS_USER));
    ASSERT_NE(bob, nullptr);
    EXPECT_EQ(bob->maxidle(), 1);
    bob->rel_ref("test");
    // A substanza with nothing between its braces still exists and can be found, which is
    // different from a user who is not named at all.
    ConfigStanza* carol = batch->find_substanza("carol", config_type::CLASS_USER);
    ASSERT_NE(carol, nullptr);
    carol->rel_ref("test");
    batch->rel_ref("test");
}

}  // namespace
