// How long a thread may wait for a server's reply, and what stops the wait.
//
// Every receive of the transports first takes what the socket already holds
// and only then waits for readiness, on the socket and on the client's
// wake-up, for at most the transport's reply time-out (the longest the server
// may stay silent) and the deadline of the call in progress. The call is
// described by the innermost rpc_wait_scope of the waiting thread: the
// statement or connection function that runs the RPCs opens one with its
// deadline and its cancel flag, and learns afterwards whether and why a wait
// was given up (stop). A wait given up leaves the reply unread, so the
// connection's byte stream is at an unknown position: its caller must give
// the connection up.
#pragma once

#include <atomic>
#include <cstdint>

enum rpc_stop : int32_t {
    RPC_STOP_NONE = 0,
    RPC_STOP_CANCELLED = 1,  // the cancel flag was raised
    RPC_STOP_DEADLINE = 2,   // the call's deadline passed
    RPC_STOP_STALLED = 3,    // the server sent nothing for the reply time-out
};

struct rpc_wait_scope {
    // Raised by another thread (SQLCancel), which then signals the wake-up.
    const std::atomic<bool>* cancel = nullptr;
    // Monotonic microseconds (rpc_now_us); 0 = none.
    int64_t deadline_us = 0;
    // Why the last wait under this scope was given up.
    int32_t stop = RPC_STOP_NONE;

    // A scope inside another keeps the outer cancel flag when it has none,
    // the earlier of the two deadlines, and hands its stop reason outwards.
    rpc_wait_scope(const std::atomic<bool>* cancel_flag, int64_t deadline);
    // A scope that takes nothing from the outer one and hands nothing back:
    // for the clean-up RPCs (CancelOperation, CloseOperation) of a call that
    // is being stopped.
    struct detached_t {};
    static constexpr detached_t detached{};
    rpc_wait_scope(detached_t, int64_t deadline);
    ~rpc_wait_scope();
    rpc_wait_scope(const rpc_wait_scope&) = delete;
    rpc_wait_scope& operator=(const rpc_wait_scope&) = delete;

   private:
    rpc_wait_scope* outer_;
    bool detached_ = false;
};

// The innermost scope of this thread, or null.
rpc_wait_scope* rpc_wait_current();
int64_t rpc_now_us();
// A deadline seconds from now; 0 for 0 seconds (no limit).
int64_t rpc_deadline_after(uint64_t seconds);
