// JDBC contender of bench/insert-peers: inserts N generated rows of six
// columns (BIGINT, DOUBLE, DECIMAL(18,2), STRING, DATE, TIMESTAMP) into a
// table through the HiveServer2 JDBC driver's PreparedStatement, with
// addBatch/executeBatch in batches of BATCH rows (one executeUpdate per row
// when the driver refuses addBatch, as the HiveServer2 driver of the Spark
// distribution does), and prints the elapsed time as one JSON object. The
// driver sends dates and timestamps as quoted text, which the server does not
// store into DATE and TIMESTAMP columns, so those two markers are cast.
//
//   java -cp <jdbc jars> Insert URL USER TABLE ROWS BATCH
import java.math.BigDecimal;
import java.sql.Connection;
import java.sql.Date;
import java.sql.DriverManager;
import java.sql.PreparedStatement;
import java.sql.SQLFeatureNotSupportedException;
import java.sql.Timestamp;

public class Insert {
    public static void main(String[] a) throws Exception {
        Class.forName("org.apache.hive.jdbc.HiveDriver");
        String url = a[0], user = a[1], table = a[2];
        int rows = Integer.parseInt(a[3]), batch = Integer.parseInt(a[4]);
        try (Connection c = DriverManager.getConnection(url, user, "unused");
             PreparedStatement ps = c.prepareStatement("INSERT INTO " + table + " VALUES (?, ?, ?, ?, CAST(? AS DATE), CAST(? AS TIMESTAMP))")) {
            long t0 = System.nanoTime();
            boolean batched = true;
            for (int k = 0; k < rows; ++k) {
                ps.setLong(1, k);
                ps.setDouble(2, k * 0.25);
                ps.setBigDecimal(3, BigDecimal.valueOf(k, 2));
                ps.setString(4, String.format("customer name %06d", k));
                ps.setDate(5, Date.valueOf(String.format("%04d-%02d-%02d", 1900 + k % 200, 1 + k % 12, 1 + k % 28)));
                ps.setTimestamp(6, Timestamp.valueOf(String.format("%04d-%02d-%02d %02d:%02d:%02d", 2000 + k % 30,
                                                                   1 + k % 12, 1 + k % 28, k % 24, k % 60, k % 60)));
                if (batched) {
                    try {
                        ps.addBatch();
                    } catch (SQLFeatureNotSupportedException e) {
                        batched = false;
                    }
                }
                if (!batched) {
                    ps.executeUpdate();
                } else if ((k + 1) % batch == 0 || k + 1 == rows) {
                    ps.executeBatch();
                }
            }
            double s = (System.nanoTime() - t0) / 1e9;
            System.out.printf("{\"rows\": %d, \"seconds\": %.3f, \"batched\": %b}%n", rows, s, batched);
        }
    }
}
