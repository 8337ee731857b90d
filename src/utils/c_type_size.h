// The storage size of one value of an ODBC C type.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes of one value of a fixed-size C type (integers, floating types, bit,
// numeric, date, time, timestamp, GUID and interval structures); 0 for the
// character, binary and other variable-length types, whose element size is
// the bound buffer length.
size_t conv_c_type_size(int16_t c_type);
