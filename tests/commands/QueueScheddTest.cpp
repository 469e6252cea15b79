// The text lists qwq -x plans its schedd queries with, and the schedd
// records made from a host list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/queue/QueueSchedd.h"

namespace {

// Reads up to the null entry that ends the list; a null list reads as empty.
std::vector<std::string> texts(char** list) {
    std::vector<std::string> out;
    for (int i = 0; list && list[i]; ++i) out.push_back(list[i]);
    return out;
}

TEST(QueueSchedd, AListKeepsEachTextOnceInItsOrder) {
    EXPECT_EQ(size_of_list(nullptr), 0);
    EXPECT_EQ(create_new_list(nullptr), nullptr);
    char** list = create_new_list("s1");
    // The list starts with s1, so the second s1 and the second s2 are ignored, and first arrival
    // fixes the order.
    for (const char* t : {"s2", "s1", "s3", "s2"}) add_string_to_list(&list, t);
    // A null text, or no list to add to, must leave the list as it was.
    add_string_to_list(&list, nullptr);
    add_string_to_list(nullptr, "s4");
    EXPECT_EQ(texts(list), (std::vector<std::string>{"s1", "s2", "s3"}));
    EXPECT_EQ(size_of_list(reinterpret_cast<void**>(list)), 3);
    free_text_list(list);
}

TEST(QueueSchedd, AHostListMakesOneRecordPerHost) {
    frame_start("qwq", 0);
    char** hosts = create_new_list("hostA");
    add_string_to_list(&hosts, "hostB");
    // Two hosts give two records and a null entry that ends the array.
    SCHEDD_QUERY** records = CreateScheddRecords(nullptr, nullptr, hosts, nullptr);
    ASSERT_NE(records, nullptr);
    ASSERT_NE(records[0], nullptr);
    ASSERT_NE(records[1], nullptr);
    EXPECT_EQ(records[2], nullptr);
    EXPECT_STREQ(records[0]->host, "hostA");
    EXPECT_STREQ(records[1]->host, "hostB");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(records[i]->jobs, nullptr);
        EXPECT_EQ(records[i]->steps, nullptr);
    }
    // The records and the host list are freed separately, each by its own function.
    FreeScheddRecords(records);
    free_text_list(hosts);
}

}  // namespace
