// The reservation fields the commands read through qw_get_data: each number
// gives its field, in the form the listings take it (minutes, flags out of
// the mode word, lists ending in a null, the bound steps' occurrences in
// the steps' order).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/QwApi.h"
#include "model/Reservation.h"

namespace {

// Holds one reference for as long as the test runs, even when an ASSERT leaves it early. The
// destructor must release under the same label; the object is not deleted directly.
struct Held {
    Reservation* r = new Reservation;
    Held() { r->get_ref("test"); }
    ~Held() { r->rel_ref("test"); }
};

// The text handed out belongs to the caller and is released with free. A null is turned into
// "(null)", so that it cannot pass for an empty text.
std::string text(Reservation* r, int spec) {
    char* v = nullptr;
    EXPECT_EQ(qw_get_data(r, spec, &v), 0) << spec;
    std::string out = v ? v : "(null)";
    free(v);
    return out;
}

// The words and the array that holds them are separate allocations, so each word is freed before
// the array. The walk stops at the closing null pointer, and a null array gives an empty list.
std::vector<std::string> texts(Reservation* r, int spec) {
    char** v = nullptr;
    EXPECT_EQ(qw_get_data(r, spec, &v), 0) << spec;
    std::vector<std::string> out;
    for (char** w = v; w && *w; ++w) {
        out.push_back(*w);
        free(*w);
    }
    free(v);
    return out;
}

TEST(ReservationData, EachNumberGivesItsField) {
    Held h;
    Reservation& r = *h.r;
    r.setId(string("node01.7.r"));
    r.start_time = 1800000000;
    // Kept in seconds: 5400 here, which number 3802 must give back as 90 minutes.
    r.duration = 90 * 60;
    r.reserved_nodes = {string("node02"), string("node03")};
    // Each step is paired with its occurrence. The names come back through 3804 and the
    // occurrences through 3830 as 2, -1, so the two lists must keep the same order.
    r.bound_steps = {{string("node01.4.0"), 2}, {string("node01.5.1"), -1}};
    r.mode = Reservation::REMOVE_ON_IDLE | 8;
    r.state = Reservation::ACTIVE;
    r.owner = "alice";
    r.group = "research";
    r.creation_time = 1790000000;
    r.modified_by = "bob";
    r.modification_time = 1795000000;
    r.users = {string("carol")};
    r.expiration = 1900000000;
    r.canceled_occurrences = {3, 5};
    r.provisioning = true;

    EXPECT_EQ(text(h.r, 3800), "node01.7.r");
    EXPECT_EQ(text(h.r, 3808), "alice");
    EXPECT_EQ(text(h.r, 3809), "research");
    EXPECT_EQ(text(h.r, 3811), "bob");
    // Nothing above sets this field; it must read as an empty text and not as null.
    EXPECT_EQ(text(h.r, 3819), "");
    EXPECT_EQ(texts(h.r, 3803), (std::vector<std::string>{"node02", "node03"}));
    EXPECT_EQ(texts(h.r, 3804), (std::vector<std::string>{"node01.4.0", "node01.5.1"}));
    EXPECT_EQ(texts(h.r, 3813), (std::vector<std::string>{"carol"}));
    EXPECT_TRUE(texts(h.r, 3814).empty());
    EXPECT_TRUE(texts(h.r, 3818).empty());

    const struct {
        int spec;
        int want;
    } ints[] = {{3802, 90}, {3805, 0}, {3806, 1}, {3807, Reservation::ACTIVE},
                {3815, 0},  {3816, 0}, {3822, 2}, {3825, Reservation::REMOVE_ON_IDLE | 8},
                {3831, 1}};
    for (const auto& c : ints) {
        // The starting value -99 is none of the expected ones, so a call that reports success
        // without writing anything is noticed.
        int v = -99;
        EXPECT_EQ(qw_get_data(h.r, c.spec, &v), 0) << c.spec;
        EXPECT_EQ(v, c.want) << c.spec;
    }
    const struct {
        int spec;
        int64_t want;
    } times[] = {{3801, 1800000000}, {3810, 1790000000}, {3812, 1795000000}, {3820, 1900000000}};
    for (const auto& c : times) {
        // The times need a 64-bit variable, whereas the fields above write an int. The number
        // alone decides what is written through the pointer, so the caller must pass the address
        // of the matching type.
        int64_t v = -99;
        EXPECT_EQ(qw_get_data(h.r, c.spec, &v), 0) << c.spec;
        EXPECT_EQ(v, c.want) << c.spec;
    }
    const struct {
        int spec;
        std::vector<int> want;
    } arrays[] = {{3821, {3, 5}}, {3830, {2, -1}}, {3829, {-1}}, {3817, {0, 0, 0}}};
    // The call gives no length for an int array, so the expected list decides how many entries are
    // read. An expected list longer than the real array would read past its end.
    for (const auto& c : arrays) {
        int* v = nullptr;
        EXPECT_EQ(qw_get_data(h.r, c.spec, &v), 0) << c.spec;
        ASSERT_NE(v, nullptr) << c.spec;
        EXPECT_EQ(std::vector<int>(v, v + c.want.size()), c.want) << c.spec;
        free(v);
    }
    // Numbers that are no field, and the object's own wire numbers untouched.
    int v = 0;
    EXPECT_EQ(qw_get_data(h.r, 3827, &v), -1);
    EXPECT_EQ(qw_get_data(h.r, 3899, &v), -1);
}

}  // namespace
