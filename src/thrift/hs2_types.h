// Records for the TCLIService structures the HiveServer2 client decodes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// TStatusCode.
enum hs2_status_code : int32_t {
    HS2_STATUS_SUCCESS = 0,
    HS2_STATUS_SUCCESS_WITH_INFO = 1,
    HS2_STATUS_STILL_EXECUTING = 2,
    HS2_STATUS_ERROR = 3,
    HS2_STATUS_INVALID_HANDLE = 4,
};

// TOperationState.
enum hs2_operation_state : int32_t {
    HS2_OP_INITIALIZED = 0,
    HS2_OP_RUNNING = 1,
    HS2_OP_FINISHED = 2,
    HS2_OP_CANCELED = 3,
    HS2_OP_CLOSED = 4,
    HS2_OP_ERROR = 5,
    HS2_OP_UNKNOWN = 6,
    HS2_OP_PENDING = 7,
    HS2_OP_TIMEDOUT = 8,
};

// TFetchOrientation.
enum hs2_fetch_orientation : int32_t {
    HS2_FETCH_NEXT = 0,
    HS2_FETCH_PRIOR = 1,
    HS2_FETCH_RELATIVE = 2,
    HS2_FETCH_ABSOLUTE = 3,
    HS2_FETCH_FIRST = 4,
    HS2_FETCH_LAST = 5,
};

// The protocol version the client asks for in OpenSession.
constexpr int32_t HS2_CLIENT_PROTOCOL = 8;

// TStatus as kept.
struct hs2_status {
    int32_t status_code = 0;
    std::optional<std::string> sql_state;
    int32_t error_code = 0;
    std::optional<std::string> error_message;
    std::vector<std::string> info_messages;
};

// THandleIdentifier: guid then secret, as received.
struct hs2_handle_id {
    uint8_t guid[16] = {};
    uint8_t secret[16] = {};
};

struct hs2_session_handle {
    hs2_handle_id id;
    // A Kyuubi launch-engine operation announced in the OpenSession reply.
    bool has_launch_handle = false;
    uint8_t launch_guid[16] = {};
    uint8_t launch_secret[16] = {};
};

struct hs2_operation_handle {
    hs2_handle_id id;
    int32_t operation_type = 0;
    bool has_result_set = false;
    bool has_modified_row_count = false;  // the server sent modifiedRowCount
    double modified_row_count = 0;
};

void hs2_free_session_handle(hs2_session_handle* handle);
void hs2_free_operation_handle(hs2_operation_handle* handle);
void hs2_free_status(hs2_status* status);
