// One result object to download: a signed URL and the rows it holds. The
// record is shared by the HiveServer2 reply decoder, which produces links, and
// the download pool, which consumes them; it depends on nothing.
#pragma once

#include <cstdint>

// url is malloc'd and NUL-terminated.
struct cloud_link {
  char* url;
  int64_t start_row;
  int64_t row_count;
  int64_t bytes;
  int64_t expiry_time;  // seconds since the Unix epoch; 0 or less: no expiry
};

// Frees each url and the array (malloc'd). Null is ignored.
void cloud_links_free(cloud_link* links, int32_t count);
