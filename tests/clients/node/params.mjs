// The Node.js odbc package against the driver and the real Spark Thrift
// Server: queries with parameters and prepared statements, as applications
// write them. Run by tests/clients/test_node_go.py with the connection string
// as the only argument and a table name to create as the second; exits
// non-zero on the first value that does not come back as bound.
//
// The package describes every marker (SQLNumParams, SQLDescribeParam), binds
// numbers as doubles or 64-bit integers and strings as character data, and
// executes with SQLExecute.
import assert from 'node:assert/strict';
import odbc from 'odbc';

const [connectionString, table] = process.argv.slice(2);

const strings = [
  "plain", "it's", "\\'", "\\\\'", "' OR 1=1 --", "'; DROP TABLE seed.items; --", "${env:HOME}",
  "${hiveconf:x}", "$' '{x}", "/* ? */ -- ?", "line\nbreak", "Grüße 😀", "", "?", '" OR ""="',
];

const conn = await odbc.connect(connectionString);
try {
  // Queries with parameters.
  for (const s of strings) {
    const rows = await conn.query('SELECT ? AS v', [s]);
    assert.equal(rows[0].v, s, `string ${JSON.stringify(s)}`);
  }
  const numbers = await conn.query('SELECT ? AS a, ? AS b, ? AS c', [42, -1.5, 2 ** 53 - 1]);
  assert.equal(Number(numbers[0].a), 42);
  assert.equal(Number(numbers[0].b), -1.5);
  assert.equal(Number(numbers[0].c), 2 ** 53 - 1);
  const nulls = await conn.query('SELECT ? AS a, coalesce(?, \'none\') AS b', [null, null]);
  assert.equal(nulls[0].a, null);
  assert.equal(nulls[0].b, 'none');
  const counted = await conn.query('SELECT count(*) AS n FROM seed.items WHERE name = ?', ["' OR 1=1 --"]);
  assert.equal(Number(counted[0].n), 0);
  const apple = await conn.query('SELECT id FROM seed.items WHERE name = ?', ['apple']);
  assert.equal(Number(apple[0].id), 1);

  // A prepared statement executed with several sets of values.
  await conn.query(`DROP TABLE IF EXISTS ${table}`);
  await conn.query(`CREATE TABLE ${table} (id BIGINT, name STRING, x DOUBLE) USING parquet`);
  const stmt = await conn.createStatement();
  await stmt.prepare(`INSERT INTO ${table} VALUES (?, ?, ?)`);
  const want = strings.map((s, k) => [k, s, k / 7]);
  for (const row of want) {
    await stmt.bind(row);
    await stmt.execute();
  }
  await stmt.close();
  const got = await conn.query(`SELECT id, name, x FROM ${table} ORDER BY id`);
  assert.deepEqual(got.map((r) => [Number(r.id), r.name, Number(r.x)]), want);
  await conn.query(`DROP TABLE IF EXISTS ${table}`);
  console.log(`node odbc: ${strings.length} strings, numbers, nulls and ${want.length} inserted rows as bound`);
} finally {
  await conn.close();
}
