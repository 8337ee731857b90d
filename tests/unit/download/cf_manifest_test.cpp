// Classification of a window of download links by how they are numbered.
#include <gtest/gtest.h>

#include <vector>

#include "download/cf_manifest.h"

namespace {

struct span {
  int64_t start, rows;
};

// The URL stays null in each link, so these tests also show that classification works from the
// numbers alone and never needs an address.
std::vector<cloud_link> make(const std::vector<span>& s) {
  std::vector<cloud_link> out;
  for (const span& x : s) out.push_back(cloud_link{nullptr, x.start, x.rows, 0, 0});
  return out;
}

// break_index is -1 for a shape that holds throughout, otherwise the index of the first link that
// does not continue the numbering.
struct classify_case {
  const char* name;
  std::vector<span> links;
  int64_t expected_first;
  int shape;
  int32_t break_index;
};

class Classify : public ::testing::TestWithParam<classify_case> {};

TEST_P(Classify, ShapeAndBreak) {
  const classify_case& c = GetParam();
  auto links = make(c.links);
  // 42 is neither -1 nor a break index in the table, so a call that left the output unwritten
  // would fail the comparison below.
  int32_t brk = 42;
  EXPECT_EQ(cf_manifest_classify(links.data(), static_cast<int32_t>(links.size()), c.expected_first, &brk), c.shape);
  EXPECT_EQ(brk, c.break_index);
  // The break index is optional: passing null must give the same shape.
  EXPECT_EQ(cf_manifest_classify(links.data(), static_cast<int32_t>(links.size()), c.expected_first, nullptr), c.shape);
}

constexpr int64_t kMax = INT64_MAX;

// In "gap" rows 0-9 and 10-19 lead to 20, but link 2 starts at 25, so the break is 2. In
// "row_overflow" kMax - 1 plus 5 rows does not fit in int64_t, yet the starts differ by one, which
// leaves the batch reading. A lone link has no successor to compare, so its start against
// expected_first decides.
INSTANTIATE_TEST_SUITE_P(
    Windows, Classify,
    ::testing::Values(
        classify_case{"rows", {{0, 100}, {100, 50}, {150, 10}}, 0, CF_MANIFEST_ROW_ADDRESSED, -1},
        classify_case{"rows_wrong_start", {{0, 100}, {100, 50}, {150, 10}}, 100, CF_MANIFEST_BROKEN, 1},
        classify_case{"batches", {{0, 1000}, {1, 900}, {2, 5}}, 7, CF_MANIFEST_BATCH_ADDRESSED, -1},
        classify_case{"batches_from_zero", {{0, 1000}, {1, 900}, {2, 5}}, 0, CF_MANIFEST_BATCH_ADDRESSED, -1},
        classify_case{"single_at_start", {{0, 10}}, 0, CF_MANIFEST_ROW_ADDRESSED, -1},
        classify_case{"single_elsewhere", {{0, 10}}, 7, CF_MANIFEST_BATCH_ADDRESSED, -1},
        classify_case{"unknown_count_breaks_rows", {{0, 10}, {10, -1}, {9, 5}}, 0, CF_MANIFEST_BROKEN, 1},
        classify_case{"gap", {{0, 10}, {10, 10}, {25, 5}, {30, 5}}, 0, CF_MANIFEST_BROKEN, 2},
        classify_case{"overlap", {{0, 10}, {5, 10}}, 0, CF_MANIFEST_BROKEN, 1},
        classify_case{"batch_run_longer", {{5, 3}, {6, 3}, {7, 3}, {9, 3}}, 0, CF_MANIFEST_BROKEN, 3},
        classify_case{"zero_row_links_continue", {{0, 0}, {0, 5}, {5, 0}}, 0, CF_MANIFEST_ROW_ADDRESSED, -1},
        classify_case{"row_overflow", {{kMax - 1, 5}, {kMax, 0}}, kMax - 1, CF_MANIFEST_BATCH_ADDRESSED, -1},
        classify_case{"batch_at_max", {{kMax, 1}, {0, 1}}, 3, CF_MANIFEST_BROKEN, 1},
        classify_case{"negative_start", {{-1, 1}, {0, 1}}, -1, CF_MANIFEST_BATCH_ADDRESSED, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// Either a null array or a count of zero gives the empty shape, and the stale 3 in brk must be
// replaced by -1.
TEST(Classify, NoLinksIsEmpty) {
  int32_t brk = 3;
  EXPECT_EQ(cf_manifest_classify(nullptr, 3, 0, &brk), CF_MANIFEST_EMPTY);
  EXPECT_EQ(brk, -1);
  cloud_link one{nullptr, 0, 1, 0, 0};
  EXPECT_EQ(cf_manifest_classify(&one, 0, 0, &brk), CF_MANIFEST_EMPTY);
}

struct rows_case {
  std::vector<span> links;
  int64_t declared;
  int32_t unknown;
  bool proven;
};

class RowCounts : public ::testing::TestWithParam<rows_case> {};

TEST_P(RowCounts, DeclaredAndProven) {
  auto links = make(GetParam().links);
  // No row expects -5, so an unwritten count would show.
  int32_t unknown = -5;
  EXPECT_EQ(cf_manifest_declared_rows(links.data(), static_cast<int32_t>(links.size()), &unknown), GetParam().declared);
  EXPECT_EQ(unknown, GetParam().unknown);
  EXPECT_EQ(cf_manifest_rows_proven(links.data(), static_cast<int32_t>(links.size())), GetParam().proven);
}

// Starts 0, 1, 2 with one row each fit both row and batch numbering, so nothing is proven. Starts
// 0, 1, 3 fit only rows, since link 1 holds two. In the fourth case -1 and 0 both count as
// unknown, and the sum is 10 + 7 = 17.
INSTANTIATE_TEST_SUITE_P(Windows, RowCounts,
                         ::testing::Values(rows_case{{{0, 1}, {1, 1}, {2, 500}}, 502, 0, false},
                                           rows_case{{{0, 1}, {1, 2}, {3, 500}}, 503, 0, true},
                                           rows_case{{{0, 10}}, 10, 0, false},
                                           rows_case{{{0, 10}, {10, -1}, {10, 0}, {10, 7}}, 17, 2, true},
                                           rows_case{{}, 0, 0, false}));

// The literal numbers pin the value of each shape as well as its name, and values on either side
// of the range must give a string, not null.
TEST(ShapeName, EveryShapeAndUnknown) {
  EXPECT_STREQ(cf_manifest_shape_name(0), "empty");
  EXPECT_STREQ(cf_manifest_shape_name(1), "row-addressed");
  EXPECT_STREQ(cf_manifest_shape_name(2), "batch-addressed");
  EXPECT_STREQ(cf_manifest_shape_name(3), "broken");
  EXPECT_STREQ(cf_manifest_shape_name(4), "unknown");
  EXPECT_STREQ(cf_manifest_shape_name(-1), "unknown");
}

}  // namespace
