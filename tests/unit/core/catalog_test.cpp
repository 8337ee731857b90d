// The corrections applied to each batch of a catalog result (SEARCHABLE,
// JDBC type codes, the SQLGetTypeInfo type filter) on a buffered batch, and
// the driver's own parameter diagnostics (which a driver manager may answer
// before the driver sees the call).

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/catalog.h"
#include "core/error.h"
#include "core/row_buffer.h"
#include "core/statement.h"
#include "odbc/odbc_params.h"

namespace {

using Cells = std::vector<std::optional<std::string>>;

// A statement holding one batch of text cells, as a fetch leaves it.
class Batch {
   public:
    // Columns are set up before stmt_alloc_arena_rows, which is passed only the row count and so
    // depends on the statement for the row width. buf_count is not set here either; rows() relies
    // on what that call leaves.
    Batch(const std::vector<std::string>& names, const std::vector<Cells>& rows, int32_t kind) {
        stmt_ = new spark_stmt;
        stmt_init(stmt_);
        stmt_->column_count = static_cast<int32_t>(names.size());
        stmt_->columns = static_cast<column_info*>(std::calloc(names.size(), sizeof(column_info)));
        for (size_t i = 0; i < names.size(); ++i) std::strcpy(stmt_->columns[i].name, names[i].c_str());
        EXPECT_EQ(stmt_alloc_arena_rows(stmt_, rows.size()), 0);
        // Cells hold raw pointers into these strings, so the vector must not reallocate while it
        // is being filled: moving a short string can move its characters.
        texts_.reserve(rows.size() * names.size());
        for (size_t r = 0; r < rows.size(); ++r)
            for (size_t c = 0; c < names.size(); ++c) {
                texts_.push_back(rows[r][c].value_or(""));
                // Gives patches room to write in the cell. It has to precede data(), because
                // reserving may move the text.
                texts_.back().reserve(32);
                stmt_->row_buffer[r].cells[c] = texts_.back().data();
                // NULL is marked by length -1 alone; its pointer still leads to an empty string.
                // An empty text has length 0.
                stmt_->row_buffer[r].lengths[c] = rows[r][c] ? static_cast<int64_t>(rows[r][c]->size()) : -1;
            }
        stmt_->catalog_kind = kind;
    }
    // The columns came from calloc and the statement from new, so they are released differently.
    // texts_ is destroyed after this body, so the cell texts outlive the release of the row
    // buffers.
    ~Batch() {
        stmt_release_row_buffers(stmt_);
        std::free(stmt_->columns);
        delete stmt_;
    }
    spark_stmt* stmt() { return stmt_; }
    // The visible rows as texts ("NULL" for NULL).
    std::vector<std::vector<std::string>> rows() const {
        std::vector<std::vector<std::string>> out;
        // Goes by buf_count and not buf_capacity, so rows removed by the type filter are not
        // returned.
        for (uint64_t r = 0; r < stmt_->buf_count; ++r) {
            std::vector<std::string> row;
            for (int32_t c = 0; c < stmt_->column_count; ++c) {
                const int64_t len = stmt_->row_buffer[r].lengths[c];
                row.push_back(len < 0 ? "NULL" : std::string(stmt_->row_buffer[r].cells[c], len));
            }
            out.push_back(row);
        }
        return out;
    }

   private:
    spark_stmt* stmt_;
    std::vector<std::string> texts_;
};

// The mixed case is deliberate input: the patch has to find its columns whatever the case of their
// names.
const std::vector<std::string> kTypeCols = {"type_name", "Data_Type", "SEARCHABLE", "SQL_DATA_TYPE"};
const std::vector<Cells> kTypeRows = {
    {"STRING", "12", "0", std::nullopt}, {"boolean", "16", "2", "16"}, {"Binary", "-2", "0", "-2"},
    {"ARRAY", "2003", "0", "2003"},      {"INT", "4", "", "4"},        {"VOID", "0", "2", "0"},
    {"x", "16 ", "2", "0016"},           {"", "1111", "1", "99999999999999999999999"},
    {std::nullopt, "2002", "0", "2002"}};

// Flags occupy the low 16 bits and the type code the high 16. The unsigned casts keep a negative
// code from being shifted as a signed value: SQL_BINARY, -2, becomes 0xFFFE and then 0xFFFE0000.
int32_t kind_for(int16_t type) {
    return CATALOG_KIND_TYPE_INFO | CATALOG_KIND_JDBC_TYPES | CATALOG_KIND_TYPE_FILTER |
           static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(type)) << 16);
}

// JDBC code 16 becomes -7, and 1111, 2002 and 2003 become 12, in both code columns. A number too
// long for an integer stays as it was. Type names are compared without regard to case, so "Binary"
// keeps its SEARCHABLE of 0 while "STRING" goes to 3.
TEST(CatalogPatch, SearchableAndJdbcCodesOfTypeInfo) {
    Batch b(kTypeCols, kTypeRows, CATALOG_KIND_TYPE_INFO | CATALOG_KIND_JDBC_TYPES);
    catalog_patch_batch(b.stmt());
    const std::vector<std::vector<std::string>> want = {
        {"STRING", "12", "3", "NULL"},
        {"boolean", "-7", "3", "-7"},
        {"Binary", "-2", "0", "-2"},  // binary and complex names keep their value
        {"ARRAY", "12", "0", "12"},
        {"INT", "4", "", "4"},  // an empty SEARCHABLE cell stays empty
        {"VOID", "0", "3", "0"},  // 12 does not fit the one-byte cell
        {"x", "16 ", "3", "-7"},  // not wholly a number: unchanged; "0016" is 16
        {"", "12", "3", "99999999999999999999999"},
        {"NULL", "12", "3", "12"},  // no type name: patched
    };
    EXPECT_EQ(b.rows(), want);
}

TEST(CatalogPatch, NothingWithoutTheKindFlags) {
    Batch b(kTypeCols, kTypeRows, 0);
    catalog_patch_batch(b.stmt());
    EXPECT_EQ(b.rows()[1][1], "16");
    EXPECT_EQ(b.rows()[0][2], "0");
}

// Without CATALOG_KIND_TYPE_INFO the SEARCHABLE column is an ordinary one and its 0 stays. 2000
// becomes 12, while -5 is no code that needs translating.
TEST(CatalogPatch, ColumnsResultTranslatesCodesButKeepsSearchable) {
    Batch b({"COLUMN_NAME", "DATA_TYPE", "SEARCHABLE"}, {{"a", "16", "0"}, {"b", "2000", "0"}, {"c", "-5", "0"}},
            CATALOG_KIND_JDBC_TYPES);
    catalog_patch_batch(b.stmt());
    EXPECT_EQ(b.rows(), (std::vector<std::vector<std::string>>{{"a", "-7", "0"}, {"b", "12", "0"}, {"c", "-5", "0"}}));
}

// Sizes, digits and radix are worked out again from the type: DECIMAL(10,2) turns size 8 into 10,
// and FLOAT gets code 7, size 7 and radix 2. Date and time codes split in two, so 93 gives 9 with
// subcode 3 and 91 gives 9 with 1. Ordinals go from zero-based to one-based, and IS_NULLABLE
// follows NULLABLE, so the server's YES for "t" becomes NO.
TEST(CatalogPatch, ColumnRowsAsTheResultIsDescribed) {
    // COLUMN_NAME comes first here and several standard columns are absent, so the patch must go
    // by name and not by position.
    const std::vector<std::string> cols = {"COLUMN_NAME", "DATA_TYPE", "TYPE_NAME", "COLUMN_SIZE", "DECIMAL_DIGITS",
                                           "NUM_PREC_RADIX", "NULLABLE", "SQL_DATA_TYPE", "SQL_DATETIME_SUB",
                                           "ORDINAL_POSITION", "IS_NULLABLE"};
    Batch b(cols,
            {{"d", "3", "DECIMAL(10,2)", "8", "2", "10", "1", "12", std::nullopt, "9", "YES"},
             {"f", "6", "FLOAT", "4", "7", "10", "1", "12", std::nullopt, "10", "YES"},
             {"s", "12", "STRING", "0", "0", "10", "1", "12", std::nullopt, "0", "YES"},
             {"t", "93", "TIMESTAMP_NTZ", "8", "6", "10", "0", "12", std::nullopt, "1", "YES"},
             {"a", "2003", "ARRAY<INT>", "0", "0", "10", "1", "12", std::nullopt, "2", "YES"},
             {"dt", "91", "DATE", "4", "0", "10", "1", "12", std::nullopt, "3", "YES"}},
            CATALOG_KIND_JDBC_TYPES | CATALOG_KIND_COLUMNS);
    catalog_patch_batch(b.stmt());
    const std::vector<std::vector<std::string>> want = {
        // Values longer than the server's text ("9" -> "10") are kept with the
        // batch.
        {"d", "3", "DECIMAL(10,2)", "10", "2", "10", "1", "3", "NULL", "10", "YES"},
        {"f", "7", "FLOAT", "7", "0", "2", "1", "7", "NULL", "11", "YES"},
        {"s", "12", "STRING", "1024", "0", "NULL", "1", "12", "NULL", "1", "YES"},
        {"t", "93", "TIMESTAMP_NTZ", "26", "6", "NULL", "0", "9", "3", "2", "NO"},
        {"a", "12", "ARRAY<INT>", "4000", "0", "NULL", "1", "12", "NULL", "3", "YES"},
        {"dt", "91", "DATE", "10", "0", "NULL", "1", "9", "1", "4", "YES"},
    };
    EXPECT_EQ(b.rows(), want);
}

TEST(CatalogPatch, SchemaEnumerationMovesToTheFiveColumns) {
    // The server's TABLE_SCHEM, TABLE_CATALOG in the first two of five slots.
    Batch b({"TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "TABLE_TYPE", "REMARKS"},
            {{"seed", "", std::nullopt, std::nullopt, std::nullopt},
             {"other", "cat", std::nullopt, std::nullopt, std::nullopt}},
            CATALOG_KIND_TABLES_LAYOUT);
    // catalog_source[j] names the input column that fills output slot j, and -1 makes the slot
    // NULL. Slots 0 and 1 swap, so a row's cells must be read before they are overwritten. The
    // empty catalog of the first row comes out as NULL.
    b.stmt()->catalog_source[0] = 1;
    b.stmt()->catalog_source[1] = 0;
    for (int j = 2; j < 5; ++j) b.stmt()->catalog_source[j] = -1;
    catalog_patch_batch(b.stmt());
    EXPECT_EQ(b.rows(), (std::vector<std::vector<std::string>>{{"NULL", "seed", "NULL", "NULL", "NULL"},
                                                                {"cat", "other", "NULL", "NULL", "NULL"}}));
}

// filtered is the return value expected from parse_table_types; false means that all table types
// are wanted, and the list is then empty.
struct TypeListCase {
    const char* label;
    const char* list;
    bool filtered;
    std::vector<std::string> types;
};

class TableTypeList : public ::testing::TestWithParam<TypeListCase> {};

TEST_P(TableTypeList, SplitsAsOdbcWritesIt) {
    // Starts with an entry so that the test also shows the output being cleared, including when
    // the result is false.
    std::vector<std::string> got{"left over"};
    EXPECT_EQ(parse_table_types(GetParam().list, &got), GetParam().filtered);
    EXPECT_EQ(got, GetParam().types);
}

// Blanks around an entry and its quotes are dropped, names are put in upper case, and repeats keep
// their first place. A % in any entry switches the filter off, whatever else is listed, and so
// does a list with no entries. A lone quote has no partner and stays as text.
INSTANTIATE_TEST_SUITE_P(
    Lists, TableTypeList,
    ::testing::Values(TypeListCase{"one", "TABLE", true, {"TABLE"}},
                      TypeListCase{"two", "TABLE,VIEW", true, {"TABLE", "VIEW"}},
                      TypeListCase{"quoted", "'TABLE','VIEW'", true, {"TABLE", "VIEW"}},
                      TypeListCase{"blanks", "  'VIEW' ,\tTABLE  ", true, {"VIEW", "TABLE"}},
                      TypeListCase{"lower", "view", true, {"VIEW"}},
                      TypeListCase{"repeated", "VIEW,'VIEW',view", true, {"VIEW"}},
                      TypeListCase{"empty_entries", ",,TABLE,,", true, {"TABLE"}},
                      TypeListCase{"inner_space", "SYSTEM TABLE", true, {"SYSTEM TABLE"}},
                      TypeListCase{"lone_quote", "'", true, {"'"}},
                      TypeListCase{"percent", "VIEW,TABLE,%,", false, {}},
                      TypeListCase{"quoted_percent", "'%'", false, {}},
                      TypeListCase{"only_commas", ",,", false, {}},
                      TypeListCase{"empty", "", false, {}}),
    [](const auto& info) { return std::string(info.param.label); });

struct FilterCase {
    const char* label;
    int16_t type;
    std::vector<std::string> names;
};

class TypeFilter : public ::testing::TestWithParam<FilterCase> {};

// Filtering works on the translated codes. For SQL_VARCHAR, ARRAY (2003), the empty name (1111)
// and the NULL name (2002) all count as 12 and stay beside STRING. VOID drops out because its code
// could not be rewritten, and "x" is not found under SQL_BIT because "16 " is not a number.
TEST_P(TypeFilter, KeepsOnlyRowsOfTheTypeInServerOrder) {
    Batch b(kTypeCols, kTypeRows, kind_for(GetParam().type));
    catalog_patch_batch(b.stmt());
    std::vector<std::string> names;
    for (const auto& r : b.rows()) names.push_back(r[0]);
    EXPECT_EQ(names, GetParam().names);
    // Rows moved out of sight still belong to the batch.
    EXPECT_EQ(b.stmt()->buf_capacity, kTypeRows.size());
}

INSTANTIATE_TEST_SUITE_P(Catalog, TypeFilter,
                         ::testing::Values(FilterCase{"varchar", SQL_VARCHAR, {"STRING", "ARRAY", "", "NULL"}},
                                           FilterCase{"bit", SQL_BIT, {"boolean"}},
                                           FilterCase{"binary", SQL_BINARY, {"Binary"}},
                                           FilterCase{"none", SQL_WVARCHAR, {}}),
                         [](const auto& info) { return std::string(info.param.label); });

// With no DATA_TYPE column there is nothing to filter on, so the row is kept, and the 16 in column
// B is not translated because no column name matches.
TEST(CatalogPatch, EmptyBatchAndMissingColumnsAreLeftAlone) {
    Batch empty(kTypeCols, {}, kind_for(SQL_VARCHAR));
    catalog_patch_batch(empty.stmt());
    EXPECT_EQ(empty.stmt()->buf_count, 0u);
    Batch other({"A", "B"}, {{"1", "16"}}, kind_for(SQL_BIT));
    catalog_patch_batch(other.stmt());
    EXPECT_EQ(other.rows(), (std::vector<std::vector<std::string>>{{"1", "16"}}));
}

// --- Parameter diagnostics ---------------------------------------------------

class ParamStmt : public ::testing::Test {
   protected:
    void SetUp() override {
        stmt_ = new spark_stmt;
        stmt_init(stmt_);
    }
    // Deleting is enough here, since these tests bind parameters but never allocate rows or
    // columns.
    void TearDown() override { delete stmt_; }
    // Reads the first record only, and gives an empty string when there is none, so a missing
    // diagnostic shows as a mismatch.
    std::string message() const { return stmt_->diag.count ? stmt_->diag.records[0].message : ""; }
    std::string state() const { return stmt_->diag.count ? stmt_->diag.records[0].sqlstate : ""; }
    spark_stmt* stmt_ = nullptr;
};

// Direction 3 is refused as well, so the loop has two errors in each call and shows which one is
// reported. Number 1 then passes the first check and reaches HY105.
TEST_F(ParamStmt, NumberIsCheckedBeforeDirection) {
    int v = 0;
    for (SQLUSMALLINT n : {0, 257, 65535}) {
        EXPECT_EQ(odbc_bind_parameter(stmt_, n, 3, SQL_C_SLONG, SQL_INTEGER, 10, 0, &v, 0, nullptr), SQL_ERROR);
        EXPECT_EQ(state(), "07009");
        EXPECT_EQ(message(), "Invalid parameter number " + std::to_string(n) + " (max 256)");
        // Still one record after repeated failures: each call clears the diagnostics of the one
        // before.
        EXPECT_EQ(stmt_->diag.count, 1u);
    }
    EXPECT_EQ(odbc_bind_parameter(stmt_, 1, 3, SQL_C_SLONG, SQL_INTEGER, 10, 0, &v, 0, nullptr), SQL_ERROR);
    EXPECT_EQ(state(), "HY105");
    EXPECT_EQ(message(), "Invalid parameter type");
    EXPECT_EQ(odbc_describe_param(stmt_, 0, nullptr, nullptr, nullptr, nullptr), SQL_ERROR);
    EXPECT_EQ(message(), "Invalid parameter number");
    // With no statement there is nowhere to put a diagnostic, so only the return code tells.
    EXPECT_EQ(odbc_bind_parameter(nullptr, 1, 1, 1, 1, 1, 0, nullptr, 0, nullptr), SQL_INVALID_HANDLE);
    EXPECT_EQ(odbc_num_params(nullptr, nullptr), SQL_INVALID_HANDLE);
}

TEST_F(ParamStmt, BindingIsRecordedAsGiven) {
    int v = 0;
    SQLLEN ind = 4;
    // 256 is the highest number accepted. Numbers start at 1 and the array at 0, so it lands in
    // params[255].
    ASSERT_EQ(odbc_bind_parameter(stmt_, 256, SQL_PARAM_INPUT_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 10, 2, &v, 4, &ind),
              SQL_SUCCESS);
    const param_binding& p = stmt_->params[255];
    EXPECT_EQ(p.input_output_type, SQL_PARAM_INPUT_OUTPUT);
    EXPECT_EQ(p.value_type, SQL_C_SLONG);
    EXPECT_EQ(p.parameter_type, SQL_INTEGER);
    EXPECT_EQ(p.column_size, 10u);
    EXPECT_EQ(p.decimal_digits, 2);
    EXPECT_EQ(p.value_ptr, &v);
    EXPECT_EQ(p.buffer_length, 4);
    EXPECT_EQ(p.strlen_or_ind_ptr, &ind);
    SQLSMALLINT n = 0;
    odbc_num_params(stmt_, &n);
    // The count is the highest number bound, not how many bindings were made: one call for 256
    // gives 256.
    EXPECT_EQ(n, 256);
    // spark_bind_param copies a record and leaves the count alone.
    param_binding q{};
    q.parameter_type = SQL_DOUBLE;
    EXPECT_EQ(spark_bind_param(stmt_, 3, &q), 0);
    EXPECT_EQ(stmt_->params[2].parameter_type, SQL_DOUBLE);
    // Uses the same range of 1 to 256, but answers with -1 in place of an ODBC return code. A null
    // record is refused too.
    EXPECT_EQ(spark_bind_param(stmt_, 257, &q), -1);
    EXPECT_EQ(spark_bind_param(stmt_, 0, &q), -1);
    EXPECT_EQ(spark_bind_param(stmt_, 1, nullptr), -1);
    odbc_num_params(stmt_, &n);
    EXPECT_EQ(n, 256);
}

}  // namespace
