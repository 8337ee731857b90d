// Day counts to calendar dates, against a calendar walked one day at a time
// across the whole range of the fast form and a little past both its ends.
#include <gtest/gtest.h>

#include "platform/tzdb.h"

namespace {

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int month_days(int64_t y, int m) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

TEST(CivilFromDays, EveryDayFromYearMinus6300ToYear15700) {
    // Start at 1 January -6300 (proleptic, astronomical numbering) and walk.
    int64_t y = -6300;
    int m = 1, d = 1;
    int64_t days = 0;  // days from 1970-01-01 to -6300-01-01
    for (int64_t yy = -6300; yy < 1970; ++yy) days -= leap(yy) ? 366 : 365;
    int64_t mismatches = 0;
    for (; y < 15700; ++days) {
        int64_t gy;
        int gm, gd;
        zyl::platform::civil_from_days(days, &gy, &gm, &gd);
        if ((gy != y || gm != m || gd != d) && mismatches++ < 5)
            ADD_FAILURE() << "day " << days << ": " << gy << "-" << gm << "-" << gd << ", expected " << y << "-" << m
                          << "-" << d;
        if (++d > month_days(y, m)) {
            d = 1;
            if (++m > 12) {
                m = 1;
                ++y;
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
