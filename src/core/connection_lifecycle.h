// Connecting a spark_conn to a HiveServer2 endpoint (a parked session from
// the environment's pool, or a new transport and session through the
// connection's thrift_client) and disconnecting it (parking the session or
// closing it).
#pragma once

#include <sql.h>
#include <sqlext.h>

#include "utils/config.h"

struct spark_conn;

// The connection gets its own copy of config and is connected. HY000
// "Invalid connection configuration" without a config or host, 08002 when
// already connected, 08001 / HY000 for the failures of the connect itself.
SQLRETURN spark_connect(SQLHDBC conn, const spark_config* config);

// Connects with a data-source name (its stored attributes are read through
// the installer) or, when `name` holds "=", with a connection string. A
// non-empty user / password replaces the UID / PWD found there.
SQLRETURN spark_connect_dsn(SQLHDBC conn, const char* name, const char* user,
                            const char* password);

// Closes every statement's server operation, then parks the session in the
// environment's pool or closes it. SQL_SUCCESS once it started.
SQLRETURN spark_disconnect(SQLHDBC conn);

// After a connect: a protected attribute of the data source (attribute, e.g.
// "PWD_ENC") that could not be decrypted for the reason why was not sent;
// adds the warning that says so to the connection and returns rc, turned
// into SQL_SUCCESS_WITH_INFO when it was SQL_SUCCESS.
SQLRETURN conn_warn_undecryptable(spark_conn* conn, SQLRETURN rc, const char* attribute, const char* why);

// On the connection's already connected client: opens a session with the
// connection's configuration (state 1) and returns 0, or records 08001 and
// returns -1. The caller holds the connection mutex.
int conn_open_session(spark_conn* conn);

// Closes and frees the connection's session (state 0). Always 0. The caller
// holds the connection mutex.
int conn_close_session(spark_conn* conn);

// The pool settings ("ConnectionPooling", "PoolMaxSize", "PoolTimeout")
// that conn_str does not give, from the driver's own odbcinst.ini section:
// the one DRIVER= names, else the one the data source `dsn` names in its
// "Driver" attribute, else "ZYL Spark ODBC Driver".
void spark_apply_driver_section(const char* conn_str, const char* dsn, spark_config* config);

// The data-source keys spark_connect_dsn reads, in order.
extern const char* const SPARK_DSN_KEYS[58];
