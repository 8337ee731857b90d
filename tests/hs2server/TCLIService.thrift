// The HiveServer2 TCLIService calls and structures that the driver speaks,
// for the scriptable test server. Field ids and types follow the HiveServer2
// wire shapes; TRowSet carries two extension fields: 4, Arrow IPC buffers, and
// 5, result download links. Every field is optional so that a scenario can
// leave any of them out on purpose.

namespace py zylhs2

enum TProtocolVersion {
  HIVE_CLI_SERVICE_PROTOCOL_V1,
  HIVE_CLI_SERVICE_PROTOCOL_V2,
  HIVE_CLI_SERVICE_PROTOCOL_V3,
  HIVE_CLI_SERVICE_PROTOCOL_V4,
  HIVE_CLI_SERVICE_PROTOCOL_V5,
  HIVE_CLI_SERVICE_PROTOCOL_V6,
  HIVE_CLI_SERVICE_PROTOCOL_V7,
  HIVE_CLI_SERVICE_PROTOCOL_V8,
  HIVE_CLI_SERVICE_PROTOCOL_V9,
  HIVE_CLI_SERVICE_PROTOCOL_V10,
  HIVE_CLI_SERVICE_PROTOCOL_V11
}

enum TTypeId {
  BOOLEAN_TYPE,
  TINYINT_TYPE,
  SMALLINT_TYPE,
  INT_TYPE,
  BIGINT_TYPE,
  FLOAT_TYPE,
  DOUBLE_TYPE,
  STRING_TYPE,
  TIMESTAMP_TYPE,
  BINARY_TYPE,
  ARRAY_TYPE,
  MAP_TYPE,
  STRUCT_TYPE,
  UNION_TYPE,
  USER_DEFINED_TYPE,
  DECIMAL_TYPE,
  NULL_TYPE,
  DATE_TYPE,
  VARCHAR_TYPE,
  CHAR_TYPE,
  INTERVAL_YEAR_MONTH_TYPE,
  INTERVAL_DAY_TIME_TYPE,
  TIMESTAMPLOCALTZ_TYPE
}

enum TStatusCode {
  SUCCESS_STATUS,
  SUCCESS_WITH_INFO_STATUS,
  STILL_EXECUTING_STATUS,
  ERROR_STATUS,
  INVALID_HANDLE_STATUS
}

enum TOperationState {
  INITIALIZED_STATE,
  RUNNING_STATE,
  FINISHED_STATE,
  CANCELED_STATE,
  CLOSED_STATE,
  ERROR_STATE,
  UKNOWN_STATE,
  PENDING_STATE,
  TIMEDOUT_STATE
}

enum TOperationType {
  EXECUTE_STATEMENT,
  GET_TYPE_INFO,
  GET_CATALOGS,
  GET_SCHEMAS,
  GET_TABLES,
  GET_TABLE_TYPES,
  GET_COLUMNS,
  GET_FUNCTIONS,
  UNKNOWN
}

enum TFetchOrientation {
  FETCH_NEXT,
  FETCH_PRIOR,
  FETCH_RELATIVE,
  FETCH_ABSOLUTE,
  FETCH_FIRST,
  FETCH_LAST
}

union TTypeQualifierValue {
  1: optional i32 i32Value
  2: optional string stringValue
}

struct TTypeQualifiers {
  1: optional map<string, TTypeQualifierValue> qualifiers
}

struct TPrimitiveTypeEntry {
  1: optional TTypeId type
  2: optional TTypeQualifiers typeQualifiers
}

struct TArrayTypeEntry {
  1: optional i32 objectTypePtr
}

struct TMapTypeEntry {
  1: optional i32 keyTypePtr
  2: optional i32 valueTypePtr
}

struct TStructTypeEntry {
  1: optional map<string, i32> nameToTypePtr
}

struct TUnionTypeEntry {
  1: optional map<string, i32> nameToTypePtr
}

struct TUserDefinedTypeEntry {
  1: optional string typeClassName
}

union TTypeEntry {
  1: TPrimitiveTypeEntry primitiveEntry
  2: TArrayTypeEntry arrayEntry
  3: TMapTypeEntry mapEntry
  4: TStructTypeEntry structEntry
  5: TUnionTypeEntry unionEntry
  6: TUserDefinedTypeEntry userDefinedTypeEntry
}

struct TTypeDesc {
  1: optional list<TTypeEntry> types
}

struct TColumnDesc {
  1: optional string columnName
  2: optional TTypeDesc typeDesc
  3: optional i32 position
  4: optional string comment
}

struct TTableSchema {
  1: optional list<TColumnDesc> columns
}

struct TBoolValue { 1: optional bool value }
struct TByteValue { 1: optional i8 value }
struct TI16Value { 1: optional i16 value }
struct TI32Value { 1: optional i32 value }
struct TI64Value { 1: optional i64 value }
struct TDoubleValue { 1: optional double value }
struct TStringValue { 1: optional string value }

union TColumnValue {
  1: TBoolValue boolVal
  2: TByteValue byteVal
  3: TI16Value i16Val
  4: TI32Value i32Val
  5: TI64Value i64Val
  6: TDoubleValue doubleVal
  7: TStringValue stringVal
}

struct TRow {
  1: optional list<TColumnValue> colVals
}

struct TBoolColumn { 1: optional list<bool> values; 2: optional binary nulls }
struct TByteColumn { 1: optional list<i8> values; 2: optional binary nulls }
struct TI16Column { 1: optional list<i16> values; 2: optional binary nulls }
struct TI32Column { 1: optional list<i32> values; 2: optional binary nulls }
struct TI64Column { 1: optional list<i64> values; 2: optional binary nulls }
struct TDoubleColumn { 1: optional list<double> values; 2: optional binary nulls }
struct TStringColumn { 1: optional list<string> values; 2: optional binary nulls }
struct TBinaryColumn { 1: optional list<binary> values; 2: optional binary nulls }

union TColumn {
  1: TBoolColumn boolVal
  2: TByteColumn byteVal
  3: TI16Column i16Val
  4: TI32Column i32Val
  5: TI64Column i64Val
  6: TDoubleColumn doubleVal
  7: TStringColumn stringVal
  8: TBinaryColumn binaryVal
}

// One result object to download: signed URL, expiry (seconds since the
// epoch), first row within the whole result, row count, object size.
struct TResultLink {
  1: optional string url
  2: optional i64 expiryTime
  3: optional i64 startRow
  4: optional i64 rowCount
  5: optional i64 bytes
}

struct TRowSet {
  1: optional i64 startRowOffset
  2: optional list<TRow> rows
  3: optional list<TColumn> columns
  4: optional list<binary> arrowBatches
  5: optional list<TResultLink> resultLinks
}

struct TStatus {
  1: optional TStatusCode statusCode
  2: optional list<string> infoMessages
  3: optional string sqlState
  4: optional i32 errorCode
  5: optional string errorMessage
}

struct THandleIdentifier {
  1: optional binary guid
  2: optional binary secret
}

struct TSessionHandle {
  1: optional THandleIdentifier sessionId
}

struct TOperationHandle {
  1: optional THandleIdentifier operationId
  2: optional TOperationType operationType
  3: optional bool hasResultSet
  4: optional double modifiedRowCount
}

struct TOpenSessionReq {
  1: optional TProtocolVersion client_protocol
  2: optional string username
  3: optional string password
  4: optional map<string, string> configuration
}

struct TOpenSessionResp {
  1: optional TStatus status
  2: optional TProtocolVersion serverProtocolVersion
  3: optional TSessionHandle sessionHandle
  4: optional map<string, string> configuration
}

struct TCloseSessionReq { 1: optional TSessionHandle sessionHandle }
struct TCloseSessionResp { 1: optional TStatus status }

struct TExecuteStatementReq {
  1: optional TSessionHandle sessionHandle
  2: optional string statement
  3: optional map<string, string> confOverlay
  4: optional bool runAsync
  5: optional i64 queryTimeout
}

struct TExecuteStatementResp {
  1: optional TStatus status
  2: optional TOperationHandle operationHandle
}

struct TGetTypeInfoReq { 1: optional TSessionHandle sessionHandle }
struct TGetTypeInfoResp { 1: optional TStatus status; 2: optional TOperationHandle operationHandle }

union TGetInfoValue {
  1: string stringValue
  2: i16 smallIntValue
  3: i32 integerBitmask
  4: i32 integerFlag
  5: i32 binaryValue
  6: i64 lenValue
}
struct TGetInfoReq { 1: optional TSessionHandle sessionHandle; 2: optional i32 infoType }
struct TGetInfoResp { 1: optional TStatus status; 2: optional TGetInfoValue infoValue }

struct TGetCatalogsReq { 1: optional TSessionHandle sessionHandle }
struct TGetCatalogsResp { 1: optional TStatus status; 2: optional TOperationHandle operationHandle }

struct TGetSchemasReq {
  1: optional TSessionHandle sessionHandle
  2: optional string catalogName
  3: optional string schemaName
}
struct TGetSchemasResp { 1: optional TStatus status; 2: optional TOperationHandle operationHandle }

struct TGetTablesReq {
  1: optional TSessionHandle sessionHandle
  2: optional string catalogName
  3: optional string schemaName
  4: optional string tableName
  5: optional list<string> tableTypes
}
struct TGetTablesResp { 1: optional TStatus status; 2: optional TOperationHandle operationHandle }

struct TGetTableTypesReq { 1: optional TSessionHandle sessionHandle }
struct TGetTableTypesResp { 1: optional TStatus status; 2: optional TOperationHandle operationHandle }

struct TGetColumnsReq {
  1: optional TSessionHandle sessionHandle
  2: optional string catalogName
  3: optional string schemaName
  4: optional string tableName
  5: optional string columnName
}
struct TGetColumnsResp { 1: optional TStatus status; 2: optional TOperationHandle operationHandle }

struct TGetOperationStatusReq {
  1: optional TOperationHandle operationHandle
  2: optional bool getProgressUpdate
}

struct TGetOperationStatusResp {
  1: optional TStatus status
  2: optional TOperationState operationState
  3: optional string sqlState
  4: optional i32 errorCode
  5: optional string errorMessage
  6: optional string taskStatus
  7: optional i64 operationStarted
  8: optional i64 operationCompleted
  9: optional bool hasResultSet
}

struct TCancelOperationReq { 1: optional TOperationHandle operationHandle }
struct TCancelOperationResp { 1: optional TStatus status }

struct TCloseOperationReq { 1: optional TOperationHandle operationHandle }
struct TCloseOperationResp { 1: optional TStatus status }

struct TGetResultSetMetadataReq { 1: optional TOperationHandle operationHandle }
struct TGetResultSetMetadataResp {
  1: optional TStatus status
  2: optional TTableSchema schema
}

struct TFetchResultsReq {
  1: optional TOperationHandle operationHandle
  2: optional TFetchOrientation orientation
  3: optional i64 maxRows
  4: optional i16 fetchType
}

struct TFetchResultsResp {
  1: optional TStatus status
  2: optional bool hasMoreRows
  3: optional TRowSet results
}

service TCLIService {
  TOpenSessionResp OpenSession(1: TOpenSessionReq req)
  TCloseSessionResp CloseSession(1: TCloseSessionReq req)
  TGetInfoResp GetInfo(1: TGetInfoReq req)
  TExecuteStatementResp ExecuteStatement(1: TExecuteStatementReq req)
  TGetTypeInfoResp GetTypeInfo(1: TGetTypeInfoReq req)
  TGetCatalogsResp GetCatalogs(1: TGetCatalogsReq req)
  TGetSchemasResp GetSchemas(1: TGetSchemasReq req)
  TGetTablesResp GetTables(1: TGetTablesReq req)
  TGetTableTypesResp GetTableTypes(1: TGetTableTypesReq req)
  TGetColumnsResp GetColumns(1: TGetColumnsReq req)
  TGetOperationStatusResp GetOperationStatus(1: TGetOperationStatusReq req)
  TCancelOperationResp CancelOperation(1: TCancelOperationReq req)
  TCloseOperationResp CloseOperation(1: TCloseOperationReq req)
  TGetResultSetMetadataResp GetResultSetMetadata(1: TGetResultSetMetadataReq req)
  TFetchResultsResp FetchResults(1: TFetchResultsReq req)
}
