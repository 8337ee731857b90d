// Catalog functions through the unixODBC driver manager against the real
// Spark Thrift Server with the harness's seed data (tests/data/README.md).

#include <sql.h>
#include <sqlext.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <set>

#include "odbc/catalog_support.h"

using namespace zyl::catalog_test;

namespace {

// Holds one connection to the real server for each suite. A null conn_ means that no connection
// attributes were found, which SetUp turns into a failure of each test rather than a skip. The
// parameterised suites below derive from this class and share the same static pointer, one suite
// after the other.
class CatalogRealServer : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        const std::string a = real_server_attributes();
        if (!a.empty()) conn_ = new Conn(a);
    }
    static void TearDownTestSuite() {
        delete conn_;
        // The reset matters because the next suite's set-up assigns the pointer only when it finds
        // attributes; SetUp's null check would otherwise see a deleted connection.
        conn_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(conn_, nullptr) << "no real Spark Thrift Server: start it with scripts/spark-server start";
        ASSERT_TRUE(conn_->connected()) << conn_->error();
    }
    static Conn* conn_;
};
Conn* CatalogRealServer::conn_ = nullptr;

// Looks the column up by name in the described result, then reads the result to its end. The set
// drops order and duplicates, so callers compare which values occur, not how many rows carried
// them.
std::set<std::string> column_values(SQLHSTMT s, const std::string& name) {
    const auto cols = describe(s);
    const int i = column_index(cols, name);
    std::set<std::string> out;
    for (const Row& r : fetch_all(s)) out.insert(cell(r, i));
    return out;
}

// Keeps null and "" apart: null goes out with length 0, while "" goes out as a zero-terminated
// empty string. SQLTables depends on the difference, since "%" in one argument with "" in the
// others asks for an enumeration instead of tables.
SQLRETURN tables(SQLHSTMT s, const char* cat, const char* sch, const char* tab, const char* typ) {
    return SQLTables(s, text(cat), cat ? SQL_NTS : 0, text(sch), sch ? SQL_NTS : 0, text(tab), tab ? SQL_NTS : 0,
                     text(typ), typ ? SQL_NTS : 0);
}

TEST_F(CatalogRealServer, TablesDispatchesToCatalogsSchemasAndTableTypes) {
    Stmt s(*conn_);
    ASSERT_EQ(tables(s, "%", "", "", ""), SQL_SUCCESS) << s.diag().text;
    EXPECT_EQ(describe(s)[0].name, "TABLE_CAT");
    // Spark lists no catalogs here (the session's catalog is implicit).
    EXPECT_LE(fetch_all(s).size(), 1u);

    ASSERT_EQ(tables(s, "", "%", "", ""), SQL_SUCCESS) << s.diag().text;
    const auto schemas = column_values(s, "TABLE_SCHEM");
    // Only the seed schemas are looked for, so other schemas on the server do no harm.
    for (const char* want : {"default", "seed", "seed_alt"}) EXPECT_TRUE(schemas.count(want)) << want;

    ASSERT_EQ(tables(s, "", "", "", "%"), SQL_SUCCESS) << s.diag().text;
    const auto types = column_values(s, "TABLE_TYPE");
    EXPECT_TRUE(types.count("TABLE"));
    EXPECT_TRUE(types.count("VIEW"));
}

// The sets are compared exactly, so a table or view added to the seed schemas has to be added here
// too.
TEST_F(CatalogRealServer, TablesOfSchemasAndAllCatalogs) {
    Stmt s(*conn_);
    ASSERT_EQ(tables(s, nullptr, "seed", "%", nullptr), SQL_SUCCESS) << s.diag().text;
    // With a null type list nothing is filtered by type, so views such as v_all_types and gen_10m
    // appear beside the tables.
    EXPECT_EQ(column_values(s, "TABLE_NAME"),
              (std::set<std::string>{"all_types", "big_strings", "gen_10m", "gen_10m_narrow", "items", "odd_names",
                                     "v_all_types", "wide_table"}));
    // Catalog "%" with a table name: tables of every catalog.
    ASSERT_EQ(tables(s, "%", "", "items", ""), SQL_SUCCESS) << s.diag().text;
    // The empty schema argument does not narrow the search: both schemas that hold an items table
    // come back.
    EXPECT_EQ(column_values(s, "TABLE_SCHEM"), (std::set<std::string>{"seed", "seed_alt"}));
    // One table type, passed as one element.
    ASSERT_EQ(tables(s, nullptr, "seed%", "%", "VIEW"), SQL_SUCCESS) << s.diag().text;
    // The schema pattern covers both schemas, so v_items of seed_alt is listed with the three
    // views of seed.
    EXPECT_EQ(column_values(s, "TABLE_NAME"),
              (std::set<std::string>{"gen_10m", "gen_10m_narrow", "v_all_types", "v_items"}));
}

TEST_F(CatalogRealServer, SchemaPatternReachesTheServerWithItsEscape) {
    Stmt s(*conn_);
    // "seed%" matches both schemas; with the escaped underscore only seed_alt.
    ASSERT_EQ(tables(s, nullptr, "seed%", "items", nullptr), SQL_SUCCESS) << s.diag().text;
    EXPECT_EQ(column_values(s, "TABLE_SCHEM"), (std::set<std::string>{"seed", "seed_alt"}));
    // The C++ literal sends one backslash, giving the pattern seed\_%. The name must then have a
    // real underscore after "seed", which rules out the schema seed itself.
    ASSERT_EQ(tables(s, nullptr, "seed\\_%", "items", nullptr), SQL_SUCCESS) << s.diag().text;
    EXPECT_EQ(column_values(s, "TABLE_SCHEM"), (std::set<std::string>{"seed_alt"}));
}

// SQLColumns of each seed table against SQLDescribeCol of SELECT * on it.
class ColumnsOfTable : public CatalogRealServer, public ::testing::WithParamInterface<const char*> {};

TEST_P(ColumnsOfTable, AgreeWithTheDescribedSelect) {
    expect_columns_agree_with_select(*conn_, GetParam());
}

INSTANTIATE_TEST_SUITE_P(CatalogSeed, ColumnsOfTable,
                         ::testing::Values("seed.all_types", "seed.items", "seed_alt.items", "seed.big_strings",
                                           "seed.odd_names", "seed.v_all_types", "seed_alt.v_items",
                                           "seed.gen_10m_narrow", "seed.wide_table"),
                         [](const auto& info) {
                             // Test names may not contain a dot, so seed_alt.items becomes
                             // seed_alt_items.
                             std::string n = info.param;
                             std::replace(n.begin(), n.end(), '.', '_');
                             return n;
                         });

TEST_F(CatalogRealServer, ColumnsOfTheWideTableAllArriveInOrder) {
    Stmt s(*conn_);
    ASSERT_EQ(SQLColumns(s, nullptr, 0, text("seed"), SQL_NTS, text("wide_table"), SQL_NTS, nullptr, 0), SQL_SUCCESS)
        << s.diag().text;
    const auto rows = fetch_all(s);
    // One id column and the 250 columns c001 to c250.
    ASSERT_EQ(rows.size(), 251u);
    EXPECT_EQ(cell(rows[0], 3), "id");
    // ODBC type codes as text, in the order in which the table's columns repeat them: integer,
    // varchar, double, bigint, decimal, bit, date and timestamp.
    const char* types[] = {"4", "12", "8", "-5", "3", "-7", "91", "93"};
    // Row 0 is id, so row k holds column k. The types repeat every eight columns: c009 gives (9 -
    // 1) % 8 = 0 and is an integer again, and c250 gives 249 % 8 = 1, a varchar.
    for (int k = 1; k <= 250; ++k) {
        char name[8];
        std::snprintf(name, sizeof name, "c%03d", k);
        EXPECT_EQ(cell(rows[k], 3), name);
        EXPECT_EQ(cell(rows[k], 4), types[(k - 1) % 8]) << name;
    }
    // A column pattern narrows it down.
    ASSERT_EQ(SQLColumns(s, nullptr, 0, text("seed"), SQL_NTS, text("wide_table"), SQL_NTS, text("c24%"), SQL_NTS),
              SQL_SUCCESS);
    // The pattern matches c240 to c249. A name such as c024 does not begin with c24.
    EXPECT_EQ(fetch_all(s).size(), 10u);
}

TEST_F(CatalogRealServer, TypeInfoHasOdbcCodesAndSearchablePatched) {
    Stmt s(*conn_);
    ASSERT_EQ(SQLGetTypeInfo(s, SQL_ALL_TYPES), SQL_SUCCESS) << s.diag().text;
    const auto cols = describe(s);
    const int name_i = column_index(cols, "TYPE_NAME"), type_i = column_index(cols, "DATA_TYPE"),
              search_i = column_index(cols, "SEARCHABLE");
    // The three positions are checked before any row is read with them.
    ASSERT_GE(name_i, 0);
    ASSERT_GE(type_i, 0);
    ASSERT_GE(search_i, 0);
    const auto rows = fetch_all(s);
    ASSERT_GE(rows.size(), 10u);
    std::set<std::string> names;
    const std::set<std::string> kept = {"BINARY", "ARRAY", "MAP", "STRUCT"};
    for (const Row& r : rows) {
        const std::string n = cell(r, name_i);
        names.insert(n);
        const int t = std::stoi(cell(r, type_i));
        // These are java.sql.Types codes (BOOLEAN, OTHER, JAVA_OBJECT, STRUCT and ARRAY) that ODBC
        // does not define, so one of them in DATA_TYPE would mean that a server value came through
        // untranslated.
        EXPECT_TRUE(t != 16 && t != 1111 && t != 2000 && t != 2002 && t != 2003) << n << " " << t;
        // Binary and complex types keep the server's value (checked
        // against the scriptable server); every other type is searchable.
        if (kept.count(n) == 0) {
            // 3 is SQL_SEARCHABLE: the type can be used in any WHERE comparison, LIKE included.
            EXPECT_EQ(cell(r, search_i), "3") << n;
        }
    }
    for (const char* want : {"BOOLEAN", "INT", "BIGINT", "DOUBLE", "STRING", "DECIMAL", "DATE", "TIMESTAMP", "BINARY"})
        EXPECT_TRUE(names.count(want)) << want;
    // ODBC 3 names the third column COLUMN_SIZE and has a nineteenth.
    ASSERT_EQ(cols.size(), 19u);
    EXPECT_EQ(cols[2].name, "COLUMN_SIZE");
    EXPECT_EQ(cols[18].name, "INTERVAL_PRECISION");
    EXPECT_EQ(cols[18].type, SQL_SMALLINT);
}

// The date and time rows of SQLGetTypeInfo give the COLUMN_SIZE that
// SQLDescribeCol gives a column of that type (the server gives none, and
// clients read a timestamp's precision there); no other row's changes.
struct DateTimeSizeCase {
    // The label only names the test; type_name is both put into the CAST and expected back as
    // TYPE_NAME.
    const char* label;
    SQLSMALLINT type;
    const char* type_name;
};

class TypeInfoDateTimeSize : public CatalogRealServer, public ::testing::WithParamInterface<DateTimeSizeCase> {};

// The expected size is not written down here. It is taken from a described column of the type, so
// the test holds the two metadata paths to each other.
TEST_P(TypeInfoDateTimeSize, IsWhatAColumnOfTheTypeDescribes) {
    const DateTimeSizeCase& c = GetParam();
    Stmt q(*conn_);
    // A typed NULL is enough, since only the column's description is used and no row is fetched.
    const std::string sql = std::string("SELECT CAST(NULL AS ") + c.type_name + ")";
    ASSERT_EQ(SQLExecDirect(q, text(sql.c_str()), SQL_NTS), SQL_SUCCESS) << q.diag().text;
    const auto described = describe(q);
    ASSERT_EQ(described.size(), 1u);
    ASSERT_EQ(described[0].type, c.type);

    Stmt s(*conn_);
    ASSERT_EQ(SQLGetTypeInfo(s, c.type), SQL_SUCCESS) << s.diag().text;
    const auto rows = fetch_all(s);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(cell(rows[0], 0), c.type_name);
    // Index 2 is COLUMN_SIZE, counted from 0; the SQLGetData call below names the same column as
    // 3, counted from 1.
    EXPECT_EQ(cell(rows[0], 2), std::to_string(described[0].size));
    // Read as a number, as clients do.
    ASSERT_EQ(SQLGetTypeInfo(s, c.type), SQL_SUCCESS) << s.diag().text;
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    // Starts at -1, so a NULL size, which would leave the variable untouched, cannot match the
    // described size.
    SQLINTEGER size = -1;
    SQLLEN ind = 0;
    ASSERT_EQ(SQLGetData(s, 3, SQL_C_SLONG, &size, sizeof size, &ind), SQL_SUCCESS) << s.diag().text;
    EXPECT_EQ(static_cast<SQLULEN>(size), described[0].size);
}

INSTANTIATE_TEST_SUITE_P(CatalogSeed, TypeInfoDateTimeSize,
                         ::testing::Values(DateTimeSizeCase{"timestamp", SQL_TYPE_TIMESTAMP, "TIMESTAMP"},
                                           DateTimeSizeCase{"date", SQL_TYPE_DATE, "DATE"}),
                         [](const auto& info) { return std::string(info.param.label); });

// The enumerations of SQLTables: the five SQLTables columns, the enumerated
// value in its own column and NULL in the others.
struct EnumerationCase {
    const char* name;
    const char *cat, *sch, *tab, *typ;
    int value_column;  // 0-based
    std::set<std::string> at_least;
};

class TablesEnumeration : public CatalogRealServer, public ::testing::WithParamInterface<EnumerationCase> {};

TEST_P(TablesEnumeration, HasTheFiveColumnsWithNullWhereEmpty) {
    const EnumerationCase& c = GetParam();
    Stmt s(*conn_);
    ASSERT_EQ(tables(s, c.cat, c.sch, c.tab, c.typ), SQL_SUCCESS) << s.diag().text;
    const auto cols = describe(s);
    ASSERT_EQ(cols.size(), 5u);
    const char* names[] = {"TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "TABLE_TYPE", "REMARKS"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(cols[i].name, names[i]);
    std::set<std::string> values;
    for (const Row& r : fetch_all(s)) {
        for (int i = 0; i < 5; ++i) {
            if (i == c.value_column) {
                // Stops the test before the value is dereferenced on the next line.
                ASSERT_TRUE(r[i].has_value());
                values.insert(*r[i]);
            } else {
                // The message is evaluated only when the check fails, which is when the cell has a
                // value to dereference.
                EXPECT_FALSE(r[i].has_value()) << names[i] << " = " << *r[i];
            }
        }
    }
    // An empty at_least, as in the catalogs case, accepts any number of rows, none included; the
    // columns and the NULL cells are still checked.
    for (const std::string& v : c.at_least) EXPECT_TRUE(values.count(v)) << v;
}

// The schemas_null_args case expects an enumeration even when the other arguments are null rather
// than empty.
INSTANTIATE_TEST_SUITE_P(
    CatalogSeed, TablesEnumeration,
    ::testing::Values(EnumerationCase{"catalogs", "%", "", "", "", 0, {}},
                      EnumerationCase{"schemas", "", "%", "", "", 1, {"default", "seed", "seed_alt"}},
                      EnumerationCase{"schemas_null_args", nullptr, "%", nullptr, nullptr, 1, {"seed", "seed_alt"}},
                      EnumerationCase{"table_types", "", "", "", "%", 3, {"TABLE", "VIEW"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Table-type lists as ODBC writes them: comma-separated, each type optionally
// single-quoted.
struct TypeListCase {
    const char* name;
    const char* types;
    std::set<std::string> tables;  // of seed_alt
};

class TablesOfTypes : public CatalogRealServer, public ::testing::WithParamInterface<TypeListCase> {};

TEST_P(TablesOfTypes, ListTheTablesOfThoseTypes) {
    Stmt s(*conn_);
    ASSERT_EQ(tables(s, nullptr, "seed_alt", "%", GetParam().types), SQL_SUCCESS) << s.diag().text;
    EXPECT_EQ(column_values(s, "TABLE_NAME"), GetParam().tables);
}

// The complete content of seed_alt: one table and one view.
const std::set<std::string> kBoth = {"items", "v_items"};

// Blanks and quotes around an entry do not count, so " 'VIEW' , TABLE " asks for both types. Empty
// entries are dropped rather than read as "everything": ",,'VIEW',," lists the view alone. A "%"
// entry lifts the filter, letter case is ignored, and an unknown type gives no rows instead of an
// error.
INSTANTIATE_TEST_SUITE_P(CatalogSeed, TablesOfTypes,
                         ::testing::Values(TypeListCase{"table", "TABLE", {"items"}},
                                           TypeListCase{"view", "VIEW", {"v_items"}},
                                           TypeListCase{"both", "TABLE,VIEW", kBoth},
                                           TypeListCase{"quoted", "'TABLE','VIEW'", kBoth},
                                           TypeListCase{"spaced", " 'VIEW' , TABLE ", kBoth},
                                           TypeListCase{"as_libreoffice_sends", "VIEW,TABLE,%,", kBoth},
                                           TypeListCase{"lower_case", "view", {"v_items"}},
                                           TypeListCase{"empty_entries", ",,'VIEW',,", {"v_items"}},
                                           TypeListCase{"percent_alone", "%", kBoth},
                                           TypeListCase{"unknown_type", "SYSTEM TABLE", {}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct TypeFilterCase {
    const char* label;
    SQLSMALLINT type;
    const char* first;  // TYPE_NAME of the first row, "" for none
};

class TypeInfoOfOneType : public CatalogRealServer, public ::testing::WithParamInterface<TypeFilterCase> {};

TEST_P(TypeInfoOfOneType, GivesOnlyRowsOfThatType) {
    Stmt s(*conn_);
    ASSERT_EQ(SQLGetTypeInfo(s, GetParam().type), SQL_SUCCESS) << s.diag().text;
    const auto cols = describe(s);
    const auto rows = fetch_all(s);
    // A type the server does not offer succeeds with an empty result; the test ends here because
    // the checks below need a first row.
    if (GetParam().first[0] == '\0') {
        EXPECT_TRUE(rows.empty());
        return;
    }
    ASSERT_FALSE(rows.empty());
    // Several server types may share one ODBC code, so the order counts: the first row is the one
    // expected to be the main type for that code.
    EXPECT_EQ(cell(rows[0], column_index(cols, "TYPE_NAME")), GetParam().first);
    for (const Row& r : rows) EXPECT_EQ(cell(r, column_index(cols, "DATA_TYPE")), std::to_string(GetParam().type));
}

INSTANTIATE_TEST_SUITE_P(CatalogSeed, TypeInfoOfOneType,
                         ::testing::Values(TypeFilterCase{"varchar", SQL_VARCHAR, "STRING"},
                                           TypeFilterCase{"integer", SQL_INTEGER, "INT"},
                                           TypeFilterCase{"bit", SQL_BIT, "BOOLEAN"},
                                           TypeFilterCase{"timestamp", SQL_TYPE_TIMESTAMP, "TIMESTAMP"},
                                           TypeFilterCase{"wvarchar", SQL_WVARCHAR, ""}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(CatalogRealServer, FixedShapeMetadataNeedsNoServer) {
    Stmt s(*conn_);
    ASSERT_EQ(SQLPrimaryKeys(s, nullptr, 0, text("seed"), SQL_NTS, text("items"), SQL_NTS), SQL_SUCCESS);
    SQLSMALLINT n = 0;
    SQLNumResultCols(s, &n);
    // The standard SQLPrimaryKeys layout has six columns, and they are present even though there
    // are no rows.
    EXPECT_EQ(n, 6);
    EXPECT_EQ(SQLFetch(s), SQL_NO_DATA);
}

// The value is bound before any text is given and put in on execution: 7 for the marker makes 7 +
// 1 = 8.
TEST_F(CatalogRealServer, BoundMarkerIsSubstitutedAndUnboundOneIsRefused) {
    Stmt s(*conn_);
    SQLINTEGER v = 7;
    SQLLEN ind = sizeof v;
    ASSERT_EQ(SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, &v, 0, &ind), SQL_SUCCESS);
    ASSERT_EQ(SQLExecDirect(s, text("SELECT ? + 1"), SQL_NTS), SQL_SUCCESS) << s.diag().text;
    SQLINTEGER got = 0;
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    // The buffer length can be 0 because SQL_C_SLONG has a fixed size.
    ASSERT_EQ(SQLGetData(s, 1, SQL_C_SLONG, &got, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(got, 8);
    // Closing the cursor ends the result but keeps the bindings, so in the next statement the
    // first marker is still bound and the refusal comes from the second one.
    ASSERT_EQ(SQLCloseCursor(s), SQL_SUCCESS);
    EXPECT_EQ(SQLExecDirect(s, text("SELECT ?, ?"), SQL_NTS), SQL_ERROR);
    const Diag d = s.diag();
    EXPECT_EQ(d.state, "07002");
    EXPECT_NE(d.text.find("COUNT field incorrect"), std::string::npos) << d.text;
}

}  // namespace
