// JDBC contender of bench/run-peers: runs one query through the HiveServer2
// JDBC driver, reads every column of every row with the typed getter of its
// type, and prints the row count, per-column checksums and timings as one
// JSON object (the same checksums as bench/peers/py_clients.py and
// bench/fetch_bench; text lengths in characters, not UTF-16 units).
//
//   java -cp hive-jdbc-standalone.jar:classes Fetch URL USER QUERY FETCH_SIZE
//   java -cp ... Fetch URL USER --select1 N
import java.math.BigDecimal;
import java.math.BigInteger;
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.ResultSet;
import java.sql.ResultSetMetaData;
import java.sql.Statement;
import java.sql.Types;
import java.time.LocalDateTime;
import java.time.ZoneOffset;
import java.util.Arrays;

public class Fetch {
    static double median(double[] v) {
        double[] c = v.clone();
        Arrays.sort(c);
        return c[c.length / 2];
    }

    static void selectOne(Statement st) throws Exception {
        try (ResultSet rs = st.executeQuery("SELECT 1")) {
            if (!rs.next() || rs.getInt(1) != 1) throw new IllegalStateException("SELECT 1");
        }
    }

    public static void main(String[] a) throws Exception {
        // -Dfetch.driver names another HiveServer2 JDBC driver class (Kyuubi's).
        Class.forName(System.getProperty("fetch.driver", "org.apache.hive.jdbc.HiveDriver"));
        String url = a[0], user = a[1];
        if (a[2].equals("--select1")) {
            int n = Integer.parseInt(a[3]);
            double[] warm = new double[n], cold = new double[n];
            try (Connection c = DriverManager.getConnection(url, user, "unused");
                 Statement st = c.createStatement()) {
                for (int i = 0; i < 20; ++i) selectOne(st);  // JIT warm-up
                for (int i = 0; i < n; ++i) {
                    long t0 = System.nanoTime();
                    selectOne(st);
                    warm[i] = (System.nanoTime() - t0) / 1e9;
                }
            }
            for (int i = 0; i < n; ++i) {
                long t0 = System.nanoTime();
                try (Connection c = DriverManager.getConnection(url, user, "unused");
                     Statement st = c.createStatement()) {
                    selectOne(st);
                }
                cold[i] = (System.nanoTime() - t0) / 1e9;
            }
            System.out.printf("{\"select1_s\": %.6f, \"select1_connect_s\": %.6f}%n", median(warm), median(cold));
            return;
        }
        String query = a[2];
        int fetchSize = Integer.parseInt(a[3]);
        try (Connection c = DriverManager.getConnection(url, user, "unused");
             Statement st = c.createStatement()) {
            st.setFetchSize(fetchSize);
            long t0 = System.nanoTime();
            long first = -1;
            long rows = 0;
            try (ResultSet rs = st.executeQuery(query)) {
                rs.setFetchSize(fetchSize);
                ResultSetMetaData md = rs.getMetaData();
                int n = md.getColumnCount();
                int[] type = new int[n];
                for (int i = 0; i < n; ++i) type[i] = md.getColumnType(i + 1);
                long[] count = new long[n];
                long[] isum = new long[n];
                double[] dsum = new double[n];
                BigInteger[] bsum = new BigInteger[n];
                Arrays.fill(bsum, BigInteger.ZERO);
                while (rs.next()) {
                    if (first < 0) first = System.nanoTime();
                    ++rows;
                    for (int i = 0; i < n; ++i) {
                        int col = i + 1;
                        switch (type[i]) {
                            case Types.BIGINT:
                            case Types.INTEGER:
                            case Types.SMALLINT:
                            case Types.TINYINT: {
                                long v = rs.getLong(col);
                                if (!rs.wasNull()) { ++count[i]; isum[i] += v; }
                                break;
                            }
                            case Types.DOUBLE:
                            case Types.FLOAT:
                            case Types.REAL: {
                                double v = rs.getDouble(col);
                                if (!rs.wasNull()) { ++count[i]; dsum[i] += v; }
                                break;
                            }
                            case Types.DECIMAL:
                            case Types.NUMERIC: {
                                BigDecimal v = rs.getBigDecimal(col);
                                if (v != null) {
                                    ++count[i];
                                    isum[i] += v.setScale(md.getScale(col)).unscaledValue().longValue();
                                }
                                break;
                            }
                            case Types.DATE: {
                                java.sql.Date v = rs.getDate(col);
                                if (v != null) { ++count[i]; isum[i] += v.toLocalDate().toEpochDay(); }
                                break;
                            }
                            case Types.TIMESTAMP: {
                                java.sql.Timestamp v = rs.getTimestamp(col);
                                if (v != null) {
                                    ++count[i];
                                    LocalDateTime t = v.toLocalDateTime();
                                    isum[i] += t.toEpochSecond(ZoneOffset.UTC) * 1000000L + t.getNano() / 1000;
                                }
                                break;
                            }
                            default: {
                                String v = rs.getString(col);
                                if (v != null) { ++count[i]; isum[i] += v.codePointCount(0, v.length()); }
                            }
                        }
                    }
                }
                long t1 = System.nanoTime();
                StringBuilder sb = new StringBuilder();
                sb.append("{\"rows\": ").append(rows).append(", \"checksums\": [");
                for (int i = 0; i < n; ++i) {
                    if (i > 0) sb.append(", ");
                    boolean dbl = type[i] == Types.DOUBLE || type[i] == Types.FLOAT || type[i] == Types.REAL;
                    sb.append('[').append(count[i]).append(", ")
                      .append(dbl ? String.format("%.17g", dsum[i]) : Long.toString(isum[i])).append(']');
                }
                sb.append("], \"first_row_s\": ")
                  .append(String.format("%.6f", ((first < 0 ? t1 : first) - t0) / 1e9))
                  .append(", \"fetch_s\": ").append(String.format("%.6f", (t1 - t0) / 1e9)).append('}');
                System.out.println(sb);
            }
        }
    }
}
