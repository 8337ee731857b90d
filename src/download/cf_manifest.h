// Classification of a window of download links: numbered by row (each link's
// start_row is the index of its first row and consecutive links continue each
// other), numbered by batch (start_row counts objects 0, 1, 2, ...), or
// neither. Pure functions.
#pragma once

#include <cstdint>

#include "download/cloud_link.h"

enum cf_manifest_shape : int {
  CF_MANIFEST_EMPTY = 0,
  CF_MANIFEST_ROW_ADDRESSED = 1,
  CF_MANIFEST_BATCH_ADDRESSED = 2,
  CF_MANIFEST_BROKEN = 3,
};

// The shape of links[0..count) when the first link should start at
// expected_first_row. break_index (may be null) is set to -1, and for a broken
// manifest to the index of the first link that continues neither pattern.
int cf_manifest_classify(const cloud_link* links, int32_t count, int64_t expected_first_row,
                         int32_t* break_index) noexcept;

// Sum of the positive row counts; the number of links whose row count is 0 or
// less goes to *unknown_count (may be null).
int64_t cf_manifest_declared_rows(const cloud_link* links, int32_t count, int32_t* unknown_count) noexcept;

// True when there are at least 2 links and a link other than the last has a
// row count other than 1: only then do the row counts prove row numbering.
bool cf_manifest_rows_proven(const cloud_link* links, int32_t count) noexcept;

// "empty", "row-addressed", "batch-addressed", "broken", else "unknown".
const char* cf_manifest_shape_name(int shape) noexcept;
