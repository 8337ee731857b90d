/*
 * A single stateless switch turns a C type code into a byte count, with the date and time structs
 * listed under both their ODBC 2 and ODBC 3 codes.
 */
#include "utils/c_type_size.h"

#include <sql.h>
#include <sqlext.h>

size_t conv_c_type_size(int16_t c_type) {
    switch (c_type) {
        case SQL_C_BIT:
        case SQL_C_TINYINT:
        case SQL_C_STINYINT:
        case SQL_C_UTINYINT:
            return 1;
        case SQL_C_SHORT:
        case SQL_C_SSHORT:
        case SQL_C_USHORT:
            return 2;
        case SQL_C_LONG:
        case SQL_C_SLONG:
        case SQL_C_ULONG:
        case SQL_C_FLOAT:
            return 4;
        case SQL_C_SBIGINT:
        case SQL_C_UBIGINT:
        case SQL_C_DOUBLE:
            return 8;
        case SQL_C_NUMERIC:
            return sizeof(SQL_NUMERIC_STRUCT);
        case SQL_C_DATE:
        case SQL_C_TYPE_DATE:
            return sizeof(SQL_DATE_STRUCT);
        case SQL_C_TIME:
        case SQL_C_TYPE_TIME:
            return sizeof(SQL_TIME_STRUCT);
        case SQL_C_TIMESTAMP:
        case SQL_C_TYPE_TIMESTAMP:
            return sizeof(SQL_TIMESTAMP_STRUCT);
        case SQL_C_GUID:
            return sizeof(SQLGUID);
        default:
            // The interval codes are consecutive in the ODBC headers, so one range test covers
            // them all. A code outside the range, SQL_C_CHAR among them, gives 0.
            if (c_type >= SQL_C_INTERVAL_YEAR && c_type <= SQL_C_INTERVAL_MINUTE_TO_SECOND)
                return sizeof(SQL_INTERVAL_STRUCT);
            return 0;
    }
}
