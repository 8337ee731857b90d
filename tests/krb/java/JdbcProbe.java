import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.ResultSet;
import java.sql.ResultSetMetaData;
import java.sql.Statement;

/**
 * A reference client for the Kerberized test servers: the Hive JDBC driver
 * that ships with Spark, with the ticket cache of KRB5CCNAME and the realm
 * configuration of -Djava.security.krb5.conf.
 *
 * Usage: JdbcProbe URL SQL...; prints each row's columns separated by tabs,
 * one row a line, and "--" after each statement. On failure it prints the
 * exception chain to stderr and exits with 1.
 */
public final class JdbcProbe {
    public static void main(String[] args) throws Exception {
        if (args.length < 2) {
            System.err.println("usage: JdbcProbe URL SQL...");
            System.exit(2);
        }
        Class.forName("org.apache.hive.jdbc.HiveDriver");
        try (Connection conn = DriverManager.getConnection(args[0])) {
            for (int i = 1; i < args.length; i++) {
                try (Statement st = conn.createStatement(); ResultSet rs = st.executeQuery(args[i])) {
                    ResultSetMetaData md = rs.getMetaData();
                    StringBuilder sb = new StringBuilder();
                    while (rs.next()) {
                        sb.setLength(0);
                        for (int c = 1; c <= md.getColumnCount(); c++) {
                            if (c > 1) sb.append('\t');
                            sb.append(rs.getString(c));
                        }
                        System.out.println(sb);
                    }
                    System.out.println("--");
                }
            }
        } catch (Exception e) {
            for (Throwable t = e; t != null; t = t.getCause()) {
                System.err.println(t.getClass().getName() + ": " + t.getMessage());
            }
            System.exit(1);
        }
    }
}
