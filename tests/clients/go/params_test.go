// Go's database/sql with an ODBC driver (github.com/alexbrainman/odbc)
// against the driver and the real Spark Thrift Server: queries with
// parameters and prepared statements. Run by tests/clients/test_node_go.py,
// which passes the connection string in ZYL_ODBC_CONN and a table name to
// create in ZYL_ODBC_TABLE.
//
// The package binds strings as UTF-16 character data, int64 as 64-bit
// integers, float64 as doubles, bool as bits, []byte as binary and
// time.Time as timestamps, each with the SQL type of its Go type.
package clients

import (
	"bytes"
	"database/sql"
	"fmt"
	"os"
	"testing"
	"time"

	_ "github.com/alexbrainman/odbc"
)

var injection = []string{
	"plain", "it's", `\'`, `\\'`, "' OR 1=1 --", "'; DROP TABLE seed.items; --", "${env:HOME}",
	"${hiveconf:x}", "$' '{x}", "/* ? */ -- ?", "line\nbreak", "Grüße 😀", "", "?", `" OR ""="`,
}

func open(t *testing.T) *sql.DB {
	t.Helper()
	dsn := os.Getenv("ZYL_ODBC_CONN")
	if dsn == "" {
		t.Fatal("ZYL_ODBC_CONN is not set")
	}
	db, err := sql.Open("odbc", dsn)
	if err != nil {
		t.Fatal(err)
	}
	db.SetMaxOpenConns(1)
	return db
}

func TestValuesComeBackAsBound(t *testing.T) {
	db := open(t)
	defer db.Close()
	for _, s := range injection {
		var got string
		if err := db.QueryRow("SELECT ?", s).Scan(&got); err != nil {
			t.Fatalf("%q: %v", s, err)
		}
		if got != s {
			t.Errorf("string %q came back as %q", s, got)
		}
	}
	var n int64
	if err := db.QueryRow("SELECT count(*) FROM seed.items WHERE name = ?", "' OR 1=1 --").Scan(&n); err != nil || n != 0 {
		t.Errorf("injection value matched %d rows (%v)", n, err)
	}
	var (
		i   int64
		f   float64
		b   bool
		bin []byte
		ts  time.Time
		nul sql.NullString
	)
	stamp := time.Date(2024, 2, 29, 13, 14, 15, 123456000, time.Local)
	err := db.QueryRow("SELECT ?, ?, ?, ?, ?, ?", int64(-9223372036854775808), 0.1, true, []byte{0, 255, '\''}, stamp, nil).
		Scan(&i, &f, &b, &bin, &ts, &nul)
	if err != nil {
		t.Fatal(err)
	}
	if i != -9223372036854775808 || f != 0.1 || !b || !bytes.Equal(bin, []byte{0, 255, '\''}) || nul.Valid {
		t.Errorf("got %d %v %v %v %v", i, f, b, bin, nul)
	}
	if !ts.Equal(stamp) && ts.Format("2006-01-02 15:04:05.000000") != stamp.Format("2006-01-02 15:04:05.000000") {
		t.Errorf("timestamp %v came back as %v", stamp, ts)
	}
}

func TestPreparedInsertReadsBack(t *testing.T) {
	db := open(t)
	defer db.Close()
	table := os.Getenv("ZYL_ODBC_TABLE")
	if _, err := db.Exec("DROP TABLE IF EXISTS " + table); err != nil {
		t.Fatal(err)
	}
	if _, err := db.Exec("CREATE TABLE " + table + " (id BIGINT, name STRING, x DOUBLE) USING parquet"); err != nil {
		t.Fatal(err)
	}
	defer db.Exec("DROP TABLE IF EXISTS " + table)
	stmt, err := db.Prepare("INSERT INTO " + table + " VALUES (?, ?, ?)")
	if err != nil {
		t.Fatal(err)
	}
	for k, s := range injection {
		if _, err := stmt.Exec(int64(k), s, float64(k)/7); err != nil {
			t.Fatalf("row %d: %v", k, err)
		}
	}
	stmt.Close()
	rows, err := db.Query("SELECT id, name, x FROM " + table + " ORDER BY id")
	if err != nil {
		t.Fatal(err)
	}
	defer rows.Close()
	k := 0
	for rows.Next() {
		var (
			id   int64
			name string
			x    float64
		)
		if err := rows.Scan(&id, &name, &x); err != nil {
			t.Fatal(err)
		}
		if id != int64(k) || name != injection[k] || x != float64(k)/7 {
			t.Errorf("row %d: got %d %q %v", k, id, name, x)
		}
		k++
	}
	if k != len(injection) {
		t.Errorf("%d rows read back, %d inserted", k, len(injection))
	}
	fmt.Printf("go database/sql: %d rows inserted and read back\n", k)
}
