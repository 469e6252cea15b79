// The word lists that option words become: where a list stops, how the
// arrays grow past their first room, identifiers cut at "@", the step and
// job split, and cluster lists without duplicates.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "api/ApiProcess.h"
#include "commands/lib/frame/ArgumentLists.h"
#include "commands/lib/frame/CommandFrame.h"
#include "config/QwConfig.h"
#include "peers/ChildProcess.h"

namespace {

// Words as a command's argv holds them: modifiable, null-terminated.
class Words {
  public:
    explicit Words(const std::vector<std::string>& w) : texts_(w) {
        for (auto& t : texts_) ptrs_.push_back(t.data());
        ptrs_.push_back(nullptr);
    }
    char** begin() { return ptrs_.data(); }
    char* at(size_t i) { return ptrs_[i]; }

  private:
    std::vector<std::string> texts_;
    std::vector<char*> ptrs_;
};

std::vector<std::string> listOf(char** list) {
    std::vector<std::string> out;
    for (char** p = list; p && *p; ++p) out.push_back(*p);
    return out;
}

TEST(ArgumentLists, AListStopsAtTheNextOptionAndLeavesTheCursorThere) {
    Words w({"alice", "bob", "-h", "node1"});
    char** cursor = w.begin();
    int count = -1;
    char** list = GetStrings2(&cursor, &count);
    EXPECT_EQ(listOf(list), (std::vector<std::string>{"alice", "bob"}));
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(*cursor, "-h");
    free_word_list(list);

    // At an option: an empty list, the cursor unmoved; at the end: null.
    list = GetStrings(&cursor);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], nullptr);
    EXPECT_STREQ(*cursor, "-h");
    free_word_list(list);
    char* none[] = {nullptr};
    char** end = none;
    EXPECT_EQ(GetStrings(&end), nullptr);
    EXPECT_EQ(GetStrings2(&end, &count), nullptr);
    EXPECT_EQ(count, 0);
}

TEST(ArgumentLists, ListsGrowPastTheirFirstRoomAndStayTerminated) {
    for (int n : {127, 128, 129, 160, 161, 300}) {
        std::vector<std::string> names;
        for (int i = 0; i < n; ++i) names.push_back("user" + std::to_string(i));
        Words w(names);
        char** cursor = w.begin();
        int count = 0;
        char** list = GetStrings2(&cursor, &count);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(count, n);
        EXPECT_EQ(listOf(list), names) << n << " names";
        EXPECT_EQ(list[n], nullptr);
        EXPECT_EQ(*cursor, nullptr);
        free_word_list(list);

        std::vector<std::string> ids;
        for (int i = 0; i < n; ++i) ids.push_back("h.1" + std::to_string(i));
        Words wi(ids);
        cursor = wi.begin();
        PROC_ID* procs = nullptr;
        ASSERT_EQ(GetProcs2(&cursor, &procs, &count), 1);
        EXPECT_EQ(count, n);
        EXPECT_EQ(procs[n].job_number, 0) << "closed by a record of zeros";
        EXPECT_EQ(procs[n - 1].job_number, std::stoi("1" + std::to_string(n - 1)));
        free(procs);
    }
}

TEST(ArgumentLists, GetProcs2CutsEachWordAtItsAtSign) {
    Words w({"nodeA.12.0@clusterB", "nodeB.7", "-x"});
    char** cursor = w.begin();
    PROC_ID* ids = nullptr;
    int count = 0;
    ASSERT_EQ(GetProcs2(&cursor, &ids, &count), 1);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(ids[0].host, "nodeA");
    EXPECT_EQ(ids[0].job_number, 12);
    EXPECT_EQ(ids[0].step_number, 0);
    EXPECT_STREQ(ids[1].host, "nodeB");
    EXPECT_EQ(ids[1].job_number, 7);
    EXPECT_EQ(ids[1].step_number, -1);
    EXPECT_STREQ(w.at(0), "nodeA.12.0") << "the word itself is cut";
    EXPECT_STREQ(*cursor, "-x");
    free(ids);
}

TEST(ArgumentLists, GetProcsTakesEveryWordAndReportsOnlyTheFirstBadOne) {
    frame_start("qwtest", FRAME_SEVERE_PRINTER);
    frame_default(severe_printer);
    Words good({"a.1", "-h.2.3"});
    char** cursor = good.begin();
    PROC_ID* ids = nullptr;
    ASSERT_EQ(GetProcs(&cursor, &ids), 1) << "words beginning with \"-\" are taken too";
    EXPECT_STREQ(ids[1].host, "-h");
    free(ids);

    testing::internal::CaptureStderr();
    Words bad({"a.1", "nojob", "alsobad", "b.2"});
    cursor = bad.begin();
    ids = reinterpret_cast<PROC_ID*>(1);
    EXPECT_EQ(GetProcs(&cursor, &ids), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ids, nullptr);
    EXPECT_EQ(err,
              "qwtest: 7430-232 The format of character string specified \"nojob\" is not valid "
              "for a Quernwright job or job step.\n");
}

TEST(ArgumentLists, ConvertToProcIdReadsTheIdentifierForms) {
    setenv("QW_MACHINE_NAME", "here", 1);
    struct Case {
        const char* word;
        const char* host;  // null: refused
        int job;
        int step;
    } cases[] = {
        {"nodeA.12.0", "nodeA", 12, 0},
        {"nodeA.12", "nodeA", 12, -1},
        {"node.example.com.5.2", "node.example.com", 5, 2},
        {"12", "here", 12, -1},
        {"12.3", "here", 12, 3},
        {"10.0.0.5.7.1", "10.0.0.5", 7, 1},
        {"127.0.0.2.1", "127.0.0.2", 1, -1},
        {"nodeA", nullptr, 0, 0},
        {"nodeA.0", nullptr, 0, 0},
        {"nodeA..3", nullptr, 0, 0},
        {"nodeA.12.", nullptr, 0, 0},
        {"nodeA.99999999999", nullptr, 0, 0},
        {"", nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        std::string w = c.word;
        PROC_ID* id = ConvertToProcId(w.data());
        if (!c.host) {
            EXPECT_EQ(id, nullptr) << c.word;
            continue;
        }
        ASSERT_NE(id, nullptr) << c.word;
        EXPECT_STREQ(id->host, c.host) << c.word;
        EXPECT_EQ(id->job_number, c.job) << c.word;
        EXPECT_EQ(id->step_number, c.step) << c.word;
    }
}

TEST(ArgumentLists, StepsAndJobsAreSplitAndBadRecordsPassedOver) {
    std::string longHost(256, 'h');
    char a[] = "nodeA", b[] = "nodeB";
    PROC_ID ids[] = {
        {12, 0, a},
        {12, -1, a},
        {7, 3, b},
        {-4, 1, a},               // a negative job
        {5, -2, a},               // a step below -1
        {6, 1, nullptr},          // no host
        {8, 1, longHost.data()},  // a host of 256 characters
        {0, 0, nullptr},
    };
    char** steps = nullptr;
    char** jobs = nullptr;
    int ns = -1, nj = -1;
    ASSERT_EQ(CreateSteplistJoblist2(&steps, &jobs, ids, &ns, &nj), 1);
    EXPECT_EQ(listOf(steps), (std::vector<std::string>{"nodeA.12.0", "nodeB.7.3"}));
    EXPECT_EQ(listOf(jobs), (std::vector<std::string>{"nodeA.12"}));
    EXPECT_EQ(ns, 2);
    EXPECT_EQ(nj, 1);
    free_word_list(steps);
    free_word_list(jobs);

    PROC_ID empty[] = {{0, 0, nullptr}};
    steps = jobs = reinterpret_cast<char**>(1);
    EXPECT_EQ(CreateSteplistJoblist(&steps, &jobs, empty), 0);
    EXPECT_EQ(steps, nullptr);
    EXPECT_EQ(jobs, nullptr);
    EXPECT_EQ(CreateSteplistJoblist2(&steps, &jobs, nullptr, &ns, &nj), 0);
    EXPECT_EQ(ns, 0);
    EXPECT_EQ(nj, 0);

    // Both lists grow on their own past the first room.
    std::vector<PROC_ID> many;
    for (int i = 1; i <= 200; ++i) many.push_back({i, i % 2 ? 0 : -1, a});
    many.push_back({0, 0, nullptr});
    ASSERT_EQ(CreateSteplistJoblist2(&steps, &jobs, many.data(), &ns, &nj), 1);
    EXPECT_EQ(ns, 100);
    EXPECT_EQ(nj, 100);
    EXPECT_EQ(listOf(steps).back(), "nodeA.199.0");
    EXPECT_EQ(listOf(jobs).back(), "nodeA.200");
    free_word_list(steps);
    free_word_list(jobs);
}

class ClusterLists : public ::testing::Test {
  protected:
    void SetUp() override {
        std::ofstream(dir_.file("quern.cfg")) << "CM_PORT = 9614\n"
                                                 "here: type = cluster\n"
                                                 "    local = true\n"
                                                 "    inbound_hosts = g1\n"
                                                 "    outbound_hosts = g1\n"
                                                 "far: type = cluster\n"
                                                 "    inbound_hosts = f1\n"
                                                 "    outbound_hosts = f2\n"
                                                 "half: type = cluster\n"
                                                 "    inbound_hosts = h1\n";
        setenv("QW_CONFIG", dir_.file("quern.cfg").c_str(), 1);
        ApiProcess::destroy();
        ApiProcess::create(1);
        ASSERT_NE(ApiProcess::theConfig, nullptr);
    }
    void TearDown() override { ApiProcess::destroy(); }

    std::vector<std::string> clusters(const std::vector<std::string>& words) {
        Words w(words);
        char** cursor = w.begin();
        SimpleVector<string> list;
        GetClusters(&cursor, QwConfig::this_cluster, list);
        std::vector<std::string> out;
        for (int i = 0; i < list.size(); ++i) out.push_back(list[i].str());
        return out;
    }

    qwpeers::PrivateDir dir_{"qwclusters"};
};

TEST_F(ClusterLists, NamesAreKeptOnceInTheOrderGiven) {
    EXPECT_EQ(clusters({"c1", "c1", "c2", "-q"}), (std::vector<std::string>{"c1", "c2"}));
    EXPECT_EQ(clusters({" c1 ", "c1"}), (std::vector<std::string>{"c1"}));
}

TEST_F(ClusterLists, AllStandsForTheLocalClusterAndThoseReachedBothWays) {
    EXPECT_EQ(clusters({"all"}), (std::vector<std::string>{"here", "far"}));
    EXPECT_EQ(clusters({"far", "all"}), (std::vector<std::string>{"far", "here"}));
}

TEST_F(ClusterLists, AnyEndsTheCommand) {
    EXPECT_EXIT(
        {
            frame_start("qwtest", 0);
            clusters({"c1", "any"});
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace
