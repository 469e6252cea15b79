// The column records of the table listings: the formats print_with_width
// builds, how resizing keeps a width's sign, separators and the clamps.
#include <gtest/gtest.h>

#include <cmath>

#include "commands/lib/frame/DisplayRecord.h"

namespace {

// The sign of the width selects the rule: 10 cuts "abcdefghijkl" to its first ten characters even
// when right is set, -10 lets all twelve through, and both pad "abc" to ten. A width of 0 neither
// pads nor cuts. A null value counts as an empty one, so width 3 gives three blanks.
TEST(DisplayRecord, ValuesArePaddedCutOrLeftAsTheWidthSays) {
    struct Case {
        int width;
        const char* value;
        int right;
        const char* out;
    } cases[] = {
        {10, "abc", 0, "abc       "},
        {10, "abc", 1, "       abc"},
        // An exact width cuts; a minimum one never does.
        {10, "abcdefghijkl", 0, "abcdefghij"},
        {10, "abcdefghijkl", 1, "abcdefghij"},
        {-10, "abcdefghijkl", 0, "abcdefghijkl"},
        {-10, "abc", 0, "abc       "},
        {-10, "abc", 1, "       abc"},
        {0, "abc", 0, "abc"},
        {0, "abc", 1, "abc"},
        {3, nullptr, 0, "   "},
        // A value that holds a conversion is printed as it is.
        {-4, "%d%s", 0, "%d%s"},
    };
    for (const Case& c : cases) {
        DISPLAY_RECORD rec;
        set_disp_rec(&rec, "Head", 14, 1, c.width);
        // The target starts with text in it because print_with_width replaces the content. Were it
        // to append, each expected value would be preceded by "old".
        string out("old");
        print_with_width(out, &rec, c.value, c.right);
        EXPECT_EQ(out.str(), c.out) << "width " << c.width << " value " << (c.value ? c.value : "");
    }
}

// The sign of the length is dropped and that of the width is kept: -8 resized by 15 becomes -15,
// and 8 by -15 becomes 15. A width of 0 grows as a positive one does.
TEST(DisplayRecord, ResizingKeepsTheSignAndOnlyGrows) {
    struct Case {
        int width;
        int length;
        const char* text;
        int after;
    } cases[] = {
        {8, -15, nullptr, 15},     {-8, 15, nullptr, -15},
        {8, 5, nullptr, 8},        {0, -3, nullptr, 3},
        {-8, 3, nullptr, -8},      {8, 0, "short", 8},
        {8, 0, "much longer", 11}, {-8, 0, "much longer", -11},
        {0, 0, "abc", 3},          {5, 0, "", 5},
    };
    for (const Case& c : cases) {
        DISPLAY_RECORD rec;
        set_disp_rec(&rec, "H", 1, 1, c.width);
        // A null text selects the overload that takes a length. An empty text is not null, so it
        // goes to the text overload and leaves 5 as it was.
        if (c.text)
            resize_disp_rec(&rec, c.text);
        else
            resize_disp_rec(&rec, c.length);
        EXPECT_EQ(rec.width, c.after)
            << c.width << " " << c.length << " " << (c.text ? c.text : "");
    }
}

// The unit is repeated once per column of the width's magnitude, whatever its own length: width 3
// with "=+" gives six characters. Width 0 still prints one unit.
TEST(DisplayRecord, SeparatorsRepeatTheUnitOverTheWidth) {
    struct Case {
        int width;
        const char* unit;
        const char* out;
    } cases[] = {{-6, "-", "------"}, {6, "_", "______"}, {0, "-", "-"},
                 {1, "-", "-"},       {-1, "-", "-"},     {3, "=+", "=+=+=+"}};
    for (const Case& c : cases) {
        DISPLAY_RECORD rec;
        set_disp_rec(&rec, "H", 1, 1, c.width);
        string out;
        print_separator(out, &rec, c.unit);
        EXPECT_EQ(out.str(), c.out) << c.width;
    }
}

// The two integer clamps differ below zero only: z_imax gives -1 and p_imax gives 0. NaN must pass
// through p_dmax, and it is checked with isnan because NaN compares unequal even to itself.
TEST(DisplayRecord, ClampsOfShownValues) {
    EXPECT_EQ(z_imax(-5, 10), -1);
    EXPECT_EQ(p_imax(-5, 10), 0);
    EXPECT_EQ(p_imax(25, 10), 10);
    EXPECT_EQ(p_imax(7, 10), 7);
    EXPECT_EQ(z_imax(25, 10), 10);
    EXPECT_EQ(z_imax(0, 10), 0);
    EXPECT_DOUBLE_EQ(p_dmax(-0.5, 2.0), 0.0);
    EXPECT_DOUBLE_EQ(p_dmax(3.5, 2.0), 2.0);
    EXPECT_DOUBLE_EQ(p_dmax(1.25, 2.0), 1.25);
    EXPECT_TRUE(std::isnan(p_dmax(NAN, 2.0)));
}

}  // namespace
