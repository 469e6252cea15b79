// The central manager's fair-share table: merging the schedds' tables, old
// contributions, decay, shares, query rows, and the save file with its
// refusals of damaged files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cm/records/FairShareTable.h"
#include "cm/records/cmMachine.h"
#include "cm/support/ClassUserSupport.h"
#include "log/Log.h"
#include "model/FairShare.h"
#include "thread/Clock.h"

namespace {

using cutest::InstalledConfig;
using cutest::LogCapture;
using cutest::TempDir;

// The clock takes milliseconds while record stamps and save times are in seconds, so tests
// multiply by 1000 only when they set or advance the clock.
constexpr int64_t kStart = 1700000000;  // seconds; ManualScope's default start

// One reported row. The type picks the key prefix: type 0 with name alice is looked up as
// USER_alice, type 1 with name staff as GROUP_staff.
struct Usage {
    const char* name;
    int type;
    double cpu;
    double ksu;
    int64_t stamp;
};

// A schedd's table as the transaction would have received it.
std::unique_ptr<FairShareHashtable> scheddTable(const std::vector<Usage>& rows) {
    // The caller owns the returned table and can drop it once receiveNewData has returned, as
    // report does.
    auto t = std::make_unique<FairShareHashtable>(string("CM::schedd"));
    for (const Usage& u : rows) {
        // The record is filed under the key it computes from its own name and type, so a row's
        // type decides whether it meets an existing user or a group.
        auto* d = new FairShareData(string(u.name), u.cpu, u.stamp, u.type, -1, u.ksu);
        t->do_insert(d->fsKey(), d, "test");
    }
    return t;
}

// The processor counts and rates are static, shared by every table in the process, while the table
// and clock are new for each test. That is why the fixture sets the statics before a test and
// clears them after it.
class FairShareTable : public ::testing::Test {
  protected:
    void SetUp() override {
        FairShare::set(168, 100);
        cmFairShare::number_of_processors = 10;
        cmFairShare::number_of_KS_cnodes = 4;
        // The rates are derived from the three settings above, so this call comes last. A test
        // that changes a setting has to call it again, or the old rates stay in force.
        cmFairShare::setRates();
    }
    void TearDown() override {
        FairShare::set(168, 0);
        cmFairShare::number_of_processors = 0;
        cmFairShare::number_of_KS_cnodes = 0;
        // Recomputing after the reset keeps this fixture's rates from reaching tests that run
        // later in the same process.
        cmFairShare::setRates();
    }
    void report(const char* schedd, const std::vector<Usage>& rows) {
        auto t = scheddTable(rows);
        table.receiveNewData(string(schedd), t.get(), "test");
    }
    // Gives null when the table holds no record under the key. The tests look a record up again
    // after each report instead of keeping the pointer.
    cmFairShareData* rec(const char* key) { return table.record(string(key)); }

    // Declared before the table, so manual time is in force when the table is built and until
    // after it is destroyed.
    Clock::ManualScope clock{kStart * 1000};
    cmFairShareHashtable table{string("globalCMFairShareHashtable")};
};

TEST_F(FairShareTable, FirstReportMakesTheRecordAndItsShares) {
    // 10 processors * 168 * 1200 / 100 shares = 20160 processor seconds a share.
    EXPECT_DOUBLE_EQ(cmFairShare::cpu_per_share, 20160.0);
    // 4 cnodes * 168 * 1200 / 100 shares = 8064 cnode seconds a share.
    EXPECT_DOUBLE_EQ(cmFairShare::cnode_seconds_per_share, 8064.0);
    report("s1", {{"alice", 0, 50000, 17000, kStart}});
    cmFairShareData* d = rec("USER_alice");
    ASSERT_NE(d, nullptr);
    EXPECT_DOUBLE_EQ(d->cpu(), 50000);
    // Shares are cut down to whole numbers: 50000 / 20160 is about 2.48 and 17000 / 8064 about
    // 2.11, so both give 2.
    EXPECT_EQ(d->used_shares, 2);
    EXPECT_EQ(d->used_ks_shares, 2);
    EXPECT_EQ(d->scheddContributions->count(), 1u);
    ASSERT_NE(table.contributionTime(string("s1")), nullptr);
    EXPECT_EQ(*table.contributionTime(string("s1")), kStart);
}

TEST_F(FairShareTable, TwoScheddsAreSummedAndAReportReplacesOnlyItsOwnPart) {
    report("s1", {{"alice", 0, 1000, 10, kStart}, {"staff", 1, 40, 0, kStart}});
    report("s2", {{"alice", 0, 500, 5, kStart}});
    EXPECT_DOUBLE_EQ(rec("USER_alice")->cpu(), 1500);
    EXPECT_DOUBLE_EQ(rec("USER_alice")->ksu(), 15);
    EXPECT_DOUBLE_EQ(rec("GROUP_staff")->cpu(), 40);

    report("s1", {{"alice", 0, 2000, 1, kStart}});
    // The record holds the sum over schedds. s1's old part goes out and its new one comes in: 1500
    // - 1000 + 2000 = 2500 for CPU, and 15 - 10 + 1 = 6 below.
    EXPECT_DOUBLE_EQ(rec("USER_alice")->cpu(), 2500);
    EXPECT_DOUBLE_EQ(rec("USER_alice")->ksu(), 6);
    // Contributions are kept one per schedd, so a second report from s1 leaves the count at 2.
    EXPECT_EQ(rec("USER_alice")->scheddContributions->count(), 2u);
    // The group s1 did not mention this time keeps s1's earlier part.
    EXPECT_DOUBLE_EQ(rec("GROUP_staff")->cpu(), 40);
    EXPECT_EQ(table.count(), 2u);
}

TEST_F(FairShareTable, AContributionOlderThanTheScheddsLastIsIgnored) {
    // The refusal is logged under the FAIRSHARE flag, so the capture asks for that flag.
    LogCapture log(dbg::FAIRSHARE);
    report("s1", {{"alice", 0, 1000, 0, kStart + 100}});
    // The older report is dropped whole. Neither a sum of 10000 nor a replacement by 9000 may
    // appear.
    report("s1", {{"alice", 0, 9000, 0, kStart}});
    EXPECT_DOUBLE_EQ(rec("USER_alice")->cpu(), 1000);
    EXPECT_TRUE(log.contains("Newly Received Data is Outdated"));
    // The same time stamp is not older: it replaces.
    report("s1", {{"alice", 0, 700, 0, kStart + 100}});
    EXPECT_DOUBLE_EQ(rec("USER_alice")->cpu(), 700);
}

TEST_F(FairShareTable, DecayReachesTheRecordAndItsContributions) {
    // The decay time constant in seconds, 201600. After exactly this long, usage has fallen to 1/e
    // of its value.
    const double tau = 168 * 1200.0;
    report("s1", {{"alice", 0, 1000, 100, kStart}});
    report("s2", {{"alice", 0, 1000, 0, kStart}});
    Clock::advance(static_cast<int64_t>(tau) * 1000);
    table.update_ALL("test");
    cmFairShareData* d = rec("USER_alice");
    EXPECT_NEAR(d->cpu(), 2000 / M_E, 1e-6);
    EXPECT_NEAR(d->ksu(), 100 / M_E, 1e-9);
    // The stamp moves along with the decayed value. If it stayed behind, the next update would
    // decay the same interval a second time.
    EXPECT_EQ(d->timeStamp(), kStart + static_cast<int64_t>(tau));
    // s1's new report replaces s1's decayed part only.
    report("s1", {{"alice", 0, 300, 0, kStart + static_cast<int64_t>(tau)}});
    // Each schedd's part has to decay with the sum. Here 735.76 - 367.88 + 300 = 667.88. Had s1's
    // part stayed at 1000, taking it out would leave only 35.76.
    EXPECT_NEAR(rec("USER_alice")->cpu(), 1000 / M_E + 300, 1e-6);
}

TEST_F(FairShareTable, UsedSharesOfAKeyNobodyReported) {
    // Starts at a nonzero value to prove that the output argument is written even when the key has
    // no record.
    int ks = 99;
    EXPECT_EQ(table.get_used_shares(string("USER_nobody"), ks), 0);
    EXPECT_EQ(ks, 0);
    // The extra 5 seconds absorb the decay: 60485 loses about 0.3 in one second and still covers 3
    // shares of 20160. The second usage is exactly 7 shares, so the smallest loss drops it to 6.
    report("s1", {{"bob", 0, 20160 * 3 + 5, 8064 * 7, kStart}});
    Clock::advance(1000);  // one second later: brought up to date on reading
    EXPECT_EQ(table.get_used_shares(string("USER_bob"), ks), 3);
    EXPECT_EQ(ks, 6);  // decayed a hair below 7 shares
    EXPECT_EQ(rec("USER_bob")->timeStamp(), kStart + 1);
}

TEST_F(FairShareTable, WithoutTotalSharesEveryShareCountIsZero) {
    // Overrides the fixture's 100 total shares. With none to divide by, the rates become DBL_MAX,
    // so even a usage of 1e12 divides down to 0 shares.
    FairShare::set(168, 0);
    cmFairShare::setRates();
    EXPECT_EQ(cmFairShare::cpu_per_share, DBL_MAX);
    EXPECT_EQ(cmFairShare::cnode_seconds_per_share, DBL_MAX);
    report("s1", {{"alice", 0, 1e12, 1e12, kStart}});
    int ks = 5;
    EXPECT_EQ(table.get_used_shares(string("USER_alice"), ks), 0);
    EXPECT_EQ(ks, 0);
}

TEST_F(FairShareTable, QueryRowsTakeTheTotalsFromTheConfiguration) {
    InstalledConfig cfg(
        "alice: type = user\n  fair_shares = 10\n"
        "default: type = user\n  fair_shares = 3\n"
        "staff: type = group\n  fair_shares = 20\n");
    ASSERT_TRUE(cfg.ok()) << cfg.error();
    report("s1", {{"alice", 0, 20160 * 2, 0, kStart}, {"staff", 1, 20160 * 5, 0, kStart}});

    Vector<string> names;
    Vector<int> types, total, used, usedKs;
    ASSERT_EQ(table.getQueryData(names, types, total, used, usedKs), 2);
    // The rows are matched by name because this form of the query promises no order here.
    for (int i = 0; i < names.size(); ++i) {
        if (names[i] == "alice") {
            EXPECT_EQ(types[i], 0);
            EXPECT_EQ(total[i], 10);
            EXPECT_EQ(used[i], 2);
        } else {
            EXPECT_EQ(names[i], "staff");
            EXPECT_EQ(types[i], 1);
            EXPECT_EQ(total[i], 20);
            EXPECT_EQ(used[i], 5);
        }
    }

    Vector<string> users, groups;
    users.insert(string("alice"));
    users.insert(string("carol"));  // no stanza, nothing reported
    groups.insert(string("staff"));
    Vector<string> n2;
    Vector<int> t2, tot2, u2, k2;
    // With explicit names the rows come back in the order asked, users before groups. A name
    // without a record still gets a row: carol has 0 used shares and takes her total of 3 from the
    // default stanza.
    ASSERT_EQ(table.getQueryData(users, groups, n2, t2, tot2, u2, k2), 3);
    EXPECT_EQ(n2[0], "alice");
    EXPECT_EQ(tot2[0], 10);
    EXPECT_EQ(u2[0], 2);
    EXPECT_EQ(n2[1], "carol");
    EXPECT_EQ(t2[1], 0);
    EXPECT_EQ(tot2[1], 3);
    EXPECT_EQ(u2[1], 0);
    EXPECT_EQ(n2[2], "staff");
    EXPECT_EQ(t2[2], 1);
    EXPECT_EQ(tot2[2], 20);
    EXPECT_EQ(u2[2], 5);
}

TEST_F(FairShareTable, ScheddsThatSentDataAreSplitIntoUpAndDown) {
    // Has to run before get_machine, so that the machines created below are cmMachine objects. The
    // static casts that follow depend on it.
    cmMachine::registerFactories();
    Machine* up = Machine::get_machine("fs-up.example");
    Machine* down = Machine::get_machine("fs-down.example");
    ASSERT_NE(dynamic_cast<cmMachine*>(up), nullptr);
    static_cast<cmMachine*>(up)->set_schedd_state(0);
    // State 0 counts as up. The 7 stands here for a schedd that is not up.
    static_cast<cmMachine*>(down)->set_schedd_state(7);
    LogCapture log;
    // The third name has no machine object. It still contributes usage, but checkSchedds only logs
    // it and puts it in neither list.
    for (const char* s : {"fs-up.example", "fs-down.example", "fs-unknown.example"}) {
        report(s, {{"alice", 0, 1, 0, kStart}});
    }
    Vector<cmMachine*> ups;
    Vector<string> downs;
    ups.insert(nullptr);  // whatever the caller held before goes
    downs.insert(string("stale"));
    EXPECT_EQ(table.checkSchedds(ups, downs), 1);
    ASSERT_EQ(ups.size(), 1);
    EXPECT_EQ(ups[0], up);
    ASSERT_EQ(downs.size(), 1);
    EXPECT_EQ(downs[0], "fs-down.example");
    EXPECT_TRUE(log.contains("Can't find cmMachine for fs-unknown.example"));
    // The up machine came with a reference for the caller.
    int before = up->display_ref();
    ups[0]->rel_ref("test");
    EXPECT_EQ(up->display_ref(), before - 1);
    up->rel_ref("test");
    down->rel_ref("test");
}

// ---- the save file

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A save file from clear lines: each shifted, each ended by a newline.
std::string shifted(const std::vector<std::string>& lines, bool lastEnded = true) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        string s(lines[i]);
        s.plus(cmFairShareHashtable::kSaveShift);
        out += s.str();
        if (i + 1 < lines.size() || lastEnded) out += "\n";
    }
    return out;
}

// The caller closes the stream. restoreFromFile leaves it open, whether it succeeds or refuses the
// file.
FILE* openFile(const std::string& path) {
    return fopen(path.c_str(), "r");
}

TEST_F(FairShareTable, SaveAndRestoreGiveTheSameRecordsStampedWithTheSaveTime) {
    // The values test the text form: fractions with no exact binary value, a very large number,
    // and a record whose CPU usage is zero but which must still be saved.
    report("s1", {{"alice", 0, 1234.5678901234, 0.1, kStart},
                  {"staff", 1, 1e15, 0, kStart},
                  {"bob", 0, 0, 3.25, kStart}});
    // Separates the save time from the report time, so the restored stamps show which of the two
    // was used.
    Clock::advance(60 * 1000);
    TempDir dir;
    std::string path = dir.path() + "/fairshare.save";
    ASSERT_EQ(table.saveToPath(path.c_str()), 0);
    // Nothing but the file is left in the directory.
    int entries = 0;
    // A temporary file left behind by the save would show up as a second entry.
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
    std::string bytes = readAll(path);
    EXPECT_EQ(bytes.find("alice"), std::string::npos);  // the lines are shifted
    // One line for the save time and one for each of the three records.
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 4);

    FILE* f = openFile(path);
    ASSERT_NE(f, nullptr);
    std::unique_ptr<FairShareHashtable> back(
        cmFairShareHashtable::restoreFromFile(f, string("restored")));
    fclose(f);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->name(), "restored");
    ASSERT_EQ(back->count(), 3u);
    for (const char* key : {"USER_alice", "GROUP_staff", "USER_bob"}) {
        FairShareData* want = rec(key);
        FairShareData* got = back->do_find(string(key));
        ASSERT_NE(got, nullptr) << key;
        EXPECT_EQ(got->name(), want->name());
        EXPECT_EQ(got->fsType(), want->fsType());
        // Saving decayed the record to the save time; the text form is exact.
        EXPECT_EQ(got->cpu(), want->cpu()) << key;
        EXPECT_EQ(got->ksu(), want->ksu()) << key;
        EXPECT_EQ(got->timeStamp(), kStart + 60);
    }
}

TEST_F(FairShareTable, AnEmptyTableSavesOnlyTheSaveTime) {
    TempDir dir;
    std::string path = dir.path() + "/empty.save";
    ASSERT_EQ(table.saveToPath(path.c_str()), 0);
    // The clock has not moved, so the single line holds kStart itself.
    EXPECT_EQ(readAll(path), shifted({std::to_string(kStart)}));
    FILE* f = openFile(path);
    std::unique_ptr<FairShareHashtable> back(cmFairShareHashtable::restoreFromFile(f, string()));
    fclose(f);
    ASSERT_NE(back, nullptr);
    // The name a restored table takes when the caller passes a default-constructed one.
    EXPECT_EQ(back->name(), "NewTable");
    EXPECT_EQ(back->count(), 0u);
}

TEST_F(FairShareTable, ANameTheFileCannotCarryIsLeftOutOfTheSave) {
    LogCapture log;
    // A blank separates the fields of a record line, and the restore refuses a whole file over one
    // unprintable name. Leaving these three records out, with a warning each, keeps the save at 0
    // and the file loadable.
    report("s1", {{"alice", 0, 1, 0, kStart},
                  {"bad name", 0, 2, 0, kStart},
                  {"ctl\x01", 1, 3, 0, kStart},
                  {"caf\xc3\xa9", 0, 4, 0, kStart}});
    TempDir dir;
    std::string path = dir.path() + "/f.save";
    ASSERT_EQ(table.saveToPath(path.c_str()), 0);
    EXPECT_EQ(log.count("its name cannot be saved"), 3);
    FILE* f = openFile(path);
    std::unique_ptr<FairShareHashtable> back(cmFairShareHashtable::restoreFromFile(f, string()));
    fclose(f);
    ASSERT_NE(back, nullptr);  // the rest of the file still restores
    EXPECT_EQ(back->count(), 1u);
    EXPECT_NE(back->do_find(string("USER_alice")), nullptr);
}

TEST_F(FairShareTable, ARecordLineWithoutKestraneUsageRestoresWithZero) {
    TempDir dir;
    // Only the first line carries a time, and it becomes the stamp of every record. The record
    // line stops after the CPU usage, which is accepted, unlike a missing CPU usage.
    std::string path = dir.write("f.save", shifted({std::to_string(kStart - 5), "alice 0 12.5"}));
    FILE* f = openFile(path);
    std::unique_ptr<FairShareHashtable> back(cmFairShareHashtable::restoreFromFile(f, string()));
    fclose(f);
    ASSERT_NE(back, nullptr);
    FairShareData* d = back->do_find(string("USER_alice"));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->cpu(), 12.5);
    EXPECT_EQ(d->ksu(), 0);
    EXPECT_EQ(d->timeStamp(), kStart - 5);
}

// One refused file: a label for the failure trace, the raw bytes, and a piece of the message that
// must be logged.
struct Damaged {
    const char* what;
    std::string bytes;
    const char* warning;
};

TEST_F(FairShareTable, DamagedSaveFilesAreRefusedAndTheTableKeepsItsRecords) {
    const std::string ok = std::to_string(kStart - 10);
    const std::string good = "alice 0 5 1";
    // With its remaining fields this line passes the 1023-byte limit.
    std::string longName(1100, 'a');
    std::string zeroInNumber = "alice 0 5";
    // Appended as a single character, since a string literal would end at the zero. A parser that
    // stopped there would read a valid 5 and miss the 7 behind it.
    zeroInNumber += '\0';
    zeroInNumber += "7";
    // The first group breaks the save time, the later ones a record line. Several put a good
    // record before the bad one, to show that the file is refused as a whole and no partly filled
    // table comes back.
    const std::vector<Damaged> cases = {
        {"empty file", "", "after first fgets"},
        {"save time 0", shifted({"0", good}), "restore_timestamp=0 is too large or too small"},
        {"negative save time", shifted({"-5", good}), "is too large or too small"},
        {"save time in the future", shifted({std::to_string(kStart + 100), good}),
         "is too large or too small"},
        {"save time not a number", shifted({"12x", good}), "is too large or too small"},
        {"save time without its newline", shifted({ok}, false), "is too large or too small"},
        {"type 2", shifted({ok, good, "bob 2 5 1"}), "fs_type = 2 is incorrect"},
        {"type not a digit", shifted({ok, "bob x 5 1"}), "The type is not one digit"},
        {"type of two digits", shifted({ok, "bob 01 5 1"}), "The type is not one digit"},
        {"nothing after the type", shifted({ok, "bob 0"}), "Cant' go beyond the end of the line"},
        {"no CPU usage", shifted({ok, "bob 0 "}), "The CPU usage is not a number"},
        {"CPU usage garbage", shifted({ok, "bob 0 12abc"}), "The CPU usage is not a number"},
        {"negative CPU usage", shifted({ok, "bob 0 -1 0"}), "fs_cpu = -1.000000 is incorrect"},
        {"CPU usage not finite", shifted({ok, "bob 0 inf 0"}), "fs_cpu = inf is incorrect"},
        {"CPU usage nan", shifted({ok, "bob 0 nan"}), "fs_cpu = nan is incorrect"},
        {"negative Kestrane usage", shifted({ok, "bob 0 1 -0.5"}), "fs_ksu = -0.500000"},
        {"Kestrane usage garbage", shifted({ok, "bob 0 1 2 3"}),
         "The Kestrane usage is not a number"},
        {"zero byte in a number", shifted({ok, zeroInNumber}), "The CPU usage is not a number"},
        {"control character in the name",
         shifted({ok,
                  "bo\x07"
                  "b 0 1 1"}),
         "The entry name must be printable characters"},
        {"high byte in the name",
         shifted({ok,
                  "b\xe9"
                  "b 0 1 1"}),
         "The entry name must be printable characters"},
        {"empty name", shifted({ok, " 0 1 1"}), "The entry name must be printable characters"},
        {"no blank", shifted({ok, "bob"}), "No space is found in the line"},
        {"empty record line", shifted({ok, good, ""}), "No space is found in the line"},
        {"truncated last line", shifted({ok, good, "bob 0 12"}, false),
         "The last line has no end. The file is truncated"},
        {"line too long", shifted({ok, longName + " 0 1 1"}), "A line is longer than 1023 bytes"},
        {"unshifted file", ok + "\n" + good + "\n", "is too large or too small"},
    };
    // Stands for the table in use. Every refused restore below must leave this record as it is.
    report("s1", {{"keep", 0, 77, 0, kStart}});
    TempDir dir;
    int n = 0;
    for (const Damaged& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case, so a message from an earlier file cannot satisfy the check
        // for this one.
        LogCapture log;
        std::string path = dir.write("d" + std::to_string(++n), c.bytes);
        FILE* f = openFile(path);
        ASSERT_NE(f, nullptr);
        FairShareHashtable* back = cmFairShareHashtable::restoreFromFile(f, string("x"));
        fclose(f);
        EXPECT_EQ(back, nullptr);
        // Does nothing on the expected null, and frees the table if a damaged file is restored
        // after all.
        delete back;
        EXPECT_TRUE(log.contains(c.warning)) << "expected: " << c.warning;
        // The table in use is untouched.
        ASSERT_NE(rec("USER_keep"), nullptr);
        EXPECT_DOUBLE_EQ(rec("USER_keep")->cpu(), 77);
    }
    // A null stream is answered with null, not read.
    EXPECT_EQ(cmFairShareHashtable::restoreFromFile(nullptr, string()), nullptr);
}

// ---- writing errors come from the stream

TEST_F(FairShareTable, SavingReportsTheStreamsErrorNotALeftoverErrno) {
    report("s1", {{"alice", 0, 1, 0, kStart}});
    // A null stream gives -1, distinct from the errno values that a failed write returns.
    EXPECT_EQ(table.saveToFile(nullptr), -1);

    TempDir dir;
    std::string path = dir.path() + "/ok.save";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // errno keeps its old value when calls succeed, so a save that judged by errno alone would
    // report this one as a failure.
    errno = EBADF;  // left over from something else
    EXPECT_EQ(table.saveToFile(f), 0);
    fclose(f);

    FILE* full = fopen("/dev/full", "w");
    if (full) {
        // Opening /dev/full works and writing to it fails with ENOSPC. So small an output can sit
        // in the stdio buffer, so the error shows only if the save flushes before it decides its
        // result. Where the device cannot be opened, the check is skipped.
        EXPECT_EQ(table.saveToFile(full), ENOSPC);
        fclose(full);
    }

    std::string ro = dir.write("ro.save", "x");
    FILE* readOnly = fopen(ro.c_str(), "r");
    ASSERT_NE(readOnly, nullptr);
    // Only failure is required here, not a particular error value.
    EXPECT_NE(table.saveToFile(readOnly), 0);
    fclose(readOnly);
}

TEST_F(FairShareTable, SavingToAPathReplacesTheFileAtOnceOrNotAtAll) {
    report("s1", {{"alice", 0, 1, 0, kStart}});
    TempDir dir;
    // A directory that does not exist: an error, nothing made.
    std::string missing = dir.path() + "/nowhere/f.save";
    // The error number is the return value, and the missing directory is not created.
    EXPECT_EQ(table.saveToPath(missing.c_str()), ENOENT);

    // A link at the path is replaced, never followed.
    std::string target = dir.write("target", "precious");
    std::string link = dir.path() + "/link.save";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(table.saveToPath(link.c_str()), 0);
    // Writing through the link would have overwritten this text.
    EXPECT_EQ(readAll(target), "precious");
    struct stat st;
    // lstat looks at the path itself. stat would follow a link and report a regular file even if
    // the link were still there.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    FILE* f = openFile(link);
    std::unique_ptr<FairShareHashtable> back(cmFairShareHashtable::restoreFromFile(f, string()));
    fclose(f);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->count(), 1u);
}

}  // namespace
