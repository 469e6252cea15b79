// qwstatus's custom and raw listings of machine records, and the machine
// summary that compares the machines that answered with the administration
// file's machine list.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/status/Status.h"
#include "commands/lib/status/StatusCustom.h"
#include "commands/lib/status/StatusListing.h"
#include "commands/lib/status/StatusRecords.h"
#include "commands/lib/status/StatusSummary.h"
#include "config/QwConfig.h"
#include "model/QwClusterRecord.h"
#include "model/QwMachine.h"
#include "peers/ChildProcess.h"

using namespace qwstatus;

namespace {

// The record takes the pointers as given, and const_cast only fits literals to its char* fields,
// so the strings must outlive it. Whatever isn't set here (load, disk, queue and task counts)
// starts at zero.
MACH_STATUS_SHORT machine(const char* name, const char* arch, const char* opsys) {
    MACH_STATUS_SHORT r{};
    r.name = const_cast<char*>(name);
    r.arch = const_cast<char*>(arch);
    r.opsys = const_cast<char*>(opsys);
    r.schedd_state = const_cast<char*>("Avail");
    r.startd_state = const_cast<char*>("Idle");
    r.schedd_avail = 1;
    r.startd_avail = 1;
    return r;
}

// Turns words such as "%n" into category bits. EXPECT_TRUE doesn't stop the caller: a refused word
// marks the test failed, and whatever was chosen so far is still returned.
std::vector<int> categories(const std::vector<std::string>& words) {
    std::vector<int> chosen;
    EXPECT_TRUE(ReadUserFormatList(words, chosen));
    return chosen;
}

// The listing reads its column widths and the wide option from globals, so each test starts by
// resetting them.
class StatusCustom : public ::testing::Test {
  protected:
    void SetUp() override {
        frame_start("qwstatus", 0);
        // Set_F_FORMAT_Flags turns these on for large values. Cleared here, a column widened in
        // one test can't carry over into the next.
        F_FORMAT_load_avg_large = F_FORMAT_virt_mem_64 = F_FORMAT_real_mem_64 =
            F_FORMAT_exe_disk_64 = 0;
        W_option = 0;
    }
    // What the listing prints for the records with the categories.
    std::string custom(const std::vector<std::string>& words, std::vector<MACH_STATUS_SHORT> rs) {
        std::vector<int> chosen = categories(words);
        std::vector<MACH_STATUS_SHORT*> records;
        // The pointers refer to elements of the by-value parameter rs, which neither moves nor
        // ends before the listing is done.
        for (MACH_STATUS_SHORT& r : rs) records.push_back(&r);
        testing::internal::CaptureStdout();
        // The flags are worked out over all records before anything is printed, because the
        // heading and every row must share one width: a single large value on the last machine
        // also widens the first row.
        Set_F_FORMAT_Flags(records.data(), static_cast<int>(records.size()));
        init_default_disp_recs();
        // Under -W, pass 8 sees every record before pass 1 prints the heading, so the name column
        // can grow to fit. The 40-character name below moves "ScA" from column 26 to column 41,
        // counted from 0.
        if (W_option)
            for (MACH_STATUS_SHORT* r : records) DisplayUser_F_Format(8, chosen, r);
        DisplayUser_F_Format(1, chosen, nullptr);
        for (MACH_STATUS_SHORT* r : records) DisplayUser_F_Format(4, chosen, r);
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
    std::string raw(const std::vector<std::string>& words, MACH_STATUS_SHORT r) {
        std::vector<int> chosen = categories(words);
        testing::internal::CaptureStdout();
        DisplayUser_R_Format(chosen, &r);
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
};

// CheckUserFormat takes the name without its "%". It gives 0 for a new category, -2 for one
// already chosen, with the bit set in both cases, and -1 with bit -1 for an unknown name. Case
// matters: "X" is a category and "x" is not.
TEST_F(StatusCustom, CategoriesAreCheckedByNameAndRepeats) {
    std::vector<int> chosen = {0x1, 0x100};
    struct {
        const char* name;
        int count;
        int rc;
        int bit;
    } cases[] = {
        {"sta", 2, 0, 0x4},   {"X", 2, 0, 0x80000}, {"n", 2, -2, 0x1},
        // Only the first count entries are looked at.
        {"l", 1, 0, 0x100},   {"l", 2, -2, 0x100},  {"x", 2, -1, -1},
        {"STA", 2, -1, -1},   {"", 2, -1, -1},
    };
    // The bit is reset to 0, a value no case expects, so a call that left it unwritten would fail.
    for (const auto& c : cases) {
        int bit = 0;
        EXPECT_EQ(CheckUserFormat(c.name, chosen, c.count, &bit), c.rc) << c.name;
        EXPECT_EQ(bit, c.bit) << c.name;
    }
    // The chosen categories keep the order of the words, not that of their bits; the columns are
    // printed in this order.
    EXPECT_EQ(categories({"%l", "%n", "%cpu"}), (std::vector<int>{0x100, 0x1, 0x20000}));
}

// Raw values are joined by "!" without padding or capping. The table shortens "Running" to "Run"
// and shows 1234567 queued jobs as 999999, while here the state and the count come out whole. The
// load keeps three significant digits, so 1234.5 gives 1.23e+03.
TEST_F(StatusCustom, RawLinesCarryFullStatesAndEndInTheirLastValue) {
    MACH_STATUS_SHORT r = machine("node1", "x86_64", "");
    r.load_avg = 0.25;
    EXPECT_EQ(raw({"%n", "%scs", "%l"}, r), "node1!Avail!0.25\n");
    r.startd_state = const_cast<char*>("Draining");
    r.load_avg = 1234.5;
    r.free_disk = 3000000000LL;
    r.jobs_in_queue = 1234567;
    EXPECT_EQ(raw({"%sts", "%l", "%d", "%inq"}, r), "Draining!1.23e+03!3000000000!1234567\n");
    // An empty last value leaves its separator.
    EXPECT_EQ(raw({"%n", "%o"}, r), "node1!\n");
}

// In the first table nothing needs widening: FreeDisk takes 12 characters with its gap and LdAvg
// takes 8. In the second, node2's disk of 3000000000 makes FreeDisk 21 wide and its load of 1500,
// printed as 1.50e+03, makes LdAvg 12 wide, for node1's row too.
TEST_F(StatusCustom, TheTableHasTheChosenColumnsAndWidensForLargeValues) {
    MACH_STATUS_SHORT a = machine("node1", "x86_64", "Linux");
    a.load_avg = 0.25;
    a.jobs_in_queue = 1234567;
    a.free_disk = 1000;
    a.startd_state = const_cast<char*>("Running");
    EXPECT_EQ(custom({"%n", "%sts", "%inq", "%l", "%d"}, {a}),
              "Name                      Startd   InQ     LdAvg   FreeDisk    \n"
              "node1                     Run      999999  0.25    1000        \n");

    // One machine with more than 2^31 kilobytes of disk: the whole column is 64-bit.
    MACH_STATUS_SHORT b = machine("node2", "x86_64", "Linux");
    b.free_disk = 3000000000LL;
    b.load_avg = 1500;
    EXPECT_EQ(custom({"%d", "%l", "%n"}, {a, b}),
              "FreeDisk             LdAvg       Name                     \n"
              "1000                 0.25        node1                    \n"
              "3000000000           1.50e+03    node2                    \n");
}

// The narrow name column holds 25 characters, and a longer name is cut there without any mark.
TEST_F(StatusCustom, LongNamesAreCutUnlessWide) {
    const char* longName = "averyveryverylongmachinename.example.org";
    MACH_STATUS_SHORT a = machine(longName, "x86_64", "Linux");
    std::string cut = custom({"%n", "%sca"}, {a});
    EXPECT_EQ(cut, "Name                      ScA \n"
                   "averyveryverylongmachinen 1   \n");
    W_option = 1;
    EXPECT_EQ(custom({"%n", "%sca"}, {a}),
              "Name                                     ScA \n" + std::string(longName) +
                  " 1   \n");
}

// Each test gets its own configuration with five machines: cm1, n1 to n3 and the submit-only
// login. The central manager names and the interval switch are globals, so SetUp restores them
// after a test that changed them.
class StatusSummary : public ::testing::Test {
  protected:
    void SetUp() override {
        frame_start("qwstatus", 0);
        // Each temporary stream closes at the end of its statement, so both files are complete on
        // disk before readFiles opens them.
        std::ofstream(dir_.file("quern.cfg")) << "ADMIN_FILE = " << dir_.file("admin.cfg") << "\n";
        std::ofstream(dir_.file("admin.cfg"))
            << "cm1: type = machine\n    central_manager = true\n"
            << "n1: type = machine\nn2: type = machine\nn3: type = machine\n"
            << "login: type = machine\n    submit_only = true\n";
        ASSERT_TRUE(config_.readFiles(dir_.file("quern.cfg"))) << config_.lastError().text();
        // Equal names mean that the defined central manager is serving; a test that changes only
        // activeCM gets the lines about an alternate one.
        CentralManager = activeCM = "cm1";
        negotiatorIntervalDisabled = 0;
        cluster_.schedulerType = 1;
    }
    // Enters the machines and prints the summary.
    std::string summary(std::vector<MACH_STATUS_SHORT> rs, const std::string& clusterName = "") {
        MachineSummary s;
        // The table of listed machines has to exist before any record is entered, since each
        // update looks its machine up by name there.
        s.CreateMachStatusSummary(&config_);
        for (MACH_STATUS_SHORT& r : rs) {
            QwMachine m;
            m.setName(r.name);
            // The two calls feed separate parts of the report: this one settles who is present,
            // absent or not on the list, the next adds the record to its architecture row and the
            // totals.
            s.UpdateMachStatusSummary(m, r);
            s.AppendToArchOpsysSummary(r);
        }
        testing::internal::CaptureStdout();
        s.DisplaySummary(&cluster_, clusterName, true);
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    qwpeers::PrivateDir dir_{"qwstatus-summary"};
    QwConfig config_;
    QwClusterRecord cluster_;
};

// A machine that is not on the list still counts in the architecture rows: stray, with empty arch
// and opsys, becomes "Unknown Arch" and brings the total to 3. The X/Y row sums n1 and n2: 3 + 0
// jobs and 2 + 1 running tasks.
TEST_F(StatusSummary, MachinesArchitecturesAndTheMachineList) {
    MACH_STATUS_SHORT a = machine("n1", "X", "Y"), b = machine("n2", "X", "Y"),
                      c = machine("stray", "", "");
    a.jobs_in_queue = 3;
    a.running_tasks = 2;
    b.running_tasks = 1;
    // n3 is absent; cm1 answers nothing and is not; login is submit-only.
    EXPECT_EQ(summary({a, b, c}),
              "Unknown Arch                1 machines      0  jobs      0  running tasks\n"
              "X/Y                         2 machines      3  jobs      3  running tasks\n"
              "Total Machines              3 machines      3  jobs      3  running tasks\n"
              "\n"
              "The Central Manager is defined on cm1\n\n"
              "The BACKFILL scheduler is in use\n\n"
              "The following machine is marked SUBMIT_ONLY\n"
              "login\n"
              "\n"
              "The following machine is absent\n"
              "n3\n"
              "\n"
              "\n"
              "The following machine is present, but not on the machine_list.\n"
              "stray\n");
}

// login never answers, yet the report ends with all machines present, because a submit-only
// machine is not expected to. The scheduler type is still 1, but with the interval disabled and
// kestraneSupport set no BACKFILL line is expected.
TEST_F(StatusSummary, AnAlternateCentralManagerAndEveryMachinePresent) {
    activeCM = "cm2";
    negotiatorIntervalDisabled = 1;
    cluster_.kestraneSupport = 1;
    std::vector<MACH_STATUS_SHORT> all = {machine("n1", "X", "Y"), machine("n2", "X", "Z"),
                                          machine("n3", "X", "Y"), machine("cm1", "X", "Y")};
    EXPECT_EQ(summary(all, "east"),
              "X/Y                         3 machines      0  jobs      0  running tasks\n"
              "X/Z                         1 machines      0  jobs      0  running tasks\n"
              "Total Machines              4 machines      0  jobs      0  running tasks\n"
              "\n"
              "The Central Manager is defined on cm1, but is unusable\n"
              "Alternate Central Manager is serving from cm2\n"
              "\n"
              "Negotiator interval has been disabled.\n"
              "Cluster name is east\n"
              "\n"
              "Kestrane is absent\n"
              "The following machine is marked SUBMIT_ONLY\n"
              "login\n"
              "\n"
              "All machines on the machine_list are present.\n");
}

// More machines than the first room of the tables: every one is entered.
TEST_F(StatusSummary, AListOfManyMachines) {
    std::string admin = "cm1: type = machine\n    central_manager = true\n";
    for (int i = 0; i < 200; ++i) admin += "m" + std::to_string(i) + ": type = machine\n";
    // This replaces the admin file that SetUp wrote. config_ has already read the old one, so a
    // second configuration is needed to see the long list.
    std::ofstream(dir_.file("admin.cfg")) << admin;
    QwConfig many;
    ASSERT_TRUE(many.readFiles(dir_.file("quern.cfg")));
    MachineSummary s;
    s.CreateMachStatusSummary(&many);
    // 200 numbered machines and cm1.
    ASSERT_EQ(s.machines().size(), 201u);
    std::vector<std::string> names;
    // Only the even numbers answer, m0 to m198, which makes 100 names spread over the whole table.
    // The vector owns the strings that the records point to.
    for (int i = 0; i < 200; i += 2) names.push_back("m" + std::to_string(i));
    for (const std::string& n : names) {
        MACH_STATUS_SHORT r = machine(n.c_str(), "X", "Y");
        QwMachine m;
        m.setName(n.c_str());
        s.UpdateMachStatusSummary(m, r);
    }
    int present = 0;
    // present is added up as a number, 1 for each machine that answered; cm1 did not, so the sum
    // is exactly 100.
    for (const MACH_STATUS_SUMMARY& r : s.machines()) present += r.present;
    EXPECT_EQ(present, 100);
    EXPECT_TRUE(s.notOnList().empty());
}

}  // namespace
