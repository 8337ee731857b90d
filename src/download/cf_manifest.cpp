/*
 * Decides whether a window of links is numbered by rows or by objects, by measuring how far each
 * pattern runs from the first link. A pattern holds only when its run covers the whole window, and
 * row numbering is tried first, so it wins when both fit.
 */
#include "download/cf_manifest.h"

#include <algorithm>

int cf_manifest_classify(const cloud_link* links, int32_t count, int64_t expected_first_row,
                         int32_t* break_index) noexcept {
  if (break_index) *break_index = -1;
  if (!links || count < 1) return CF_MANIFEST_EMPTY;

  int32_t row_run = 0;
  if (links[0].start_row == expected_first_row && links[0].row_count >= 0) {
    row_run = 1;
    for (int32_t i = 0; i + 1 < count; ++i) {
      const cloud_link& cur = links[i];
      const cloud_link& next = links[i + 1];
      // The subtraction tests for overflow before the sum is formed. Starts 0, 100, 250 with
      // counts 100, 150, 50 continue each other: 0 + 100 = 100 and 100 + 150 = 250.
      if (next.row_count < 0 || cur.start_row < 0 || cur.row_count > INT64_MAX - cur.start_row ||
          next.start_row != cur.start_row + cur.row_count) {
        break;
      }
      ++row_run;
    }
    if (row_run == count) return CF_MANIFEST_ROW_ADDRESSED;
  } else if (count == 1) {
    return CF_MANIFEST_BATCH_ADDRESSED;
  }

  int32_t batch_run = 1;
  for (int32_t i = 0; i + 1 < count; ++i) {
    if (links[i].start_row == INT64_MAX || links[i + 1].start_row != links[i].start_row + 1) break;
    ++batch_run;
  }
  if (batch_run == count) return CF_MANIFEST_BATCH_ADDRESSED;

  // With row_run 2 and batch_run 1, link 2 is reported as the break.
  if (break_index) *break_index = std::max(row_run, batch_run);
  return CF_MANIFEST_BROKEN;
}

int64_t cf_manifest_declared_rows(const cloud_link* links, int32_t count, int32_t* unknown_count) noexcept {
  int64_t sum = 0;
  int32_t unknown = 0;
  for (int32_t i = 0; links && i < count; ++i) {
    if (links[i].row_count > 0) {
      sum += links[i].row_count;
    } else {
      ++unknown;
    }
  }
  if (unknown_count) *unknown_count = unknown;
  return sum;
}

bool cf_manifest_rows_proven(const cloud_link* links, int32_t count) noexcept {
  if (!links || count < 2) return false;
  for (int32_t i = 0; i + 1 < count; ++i) {
    // Counts of 1 prove nothing: starts 0, 1, 2 then fit both numberings.
    if (links[i].row_count != 1) return true;
  }
  return false;
}

const char* cf_manifest_shape_name(int shape) noexcept {
  switch (shape) {
    case CF_MANIFEST_EMPTY: return "empty";
    case CF_MANIFEST_ROW_ADDRESSED: return "row-addressed";
    case CF_MANIFEST_BATCH_ADDRESSED: return "batch-addressed";
    case CF_MANIFEST_BROKEN: return "broken";
    default: return "unknown";
  }
}
