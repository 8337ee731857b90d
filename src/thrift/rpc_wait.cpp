/*
 * Links the wait scopes of each thread into a stack through outer_, so a receive can find the
 * cancel flag and deadline of the call it serves.
 */
#include "thrift/rpc_wait.h"

#include <chrono>

namespace {
thread_local rpc_wait_scope* t_current = nullptr;
}

rpc_wait_scope::rpc_wait_scope(const std::atomic<bool>* cancel_flag, int64_t deadline)
    : cancel(cancel_flag), deadline_us(deadline), outer_(t_current) {
    if (outer_ != nullptr) {
        if (cancel == nullptr) cancel = outer_->cancel;
        // Zero means no limit and must not win as the smaller number: own 0 with outer 500 gives
        // 500.
        if (outer_->deadline_us != 0 && (deadline_us == 0 || outer_->deadline_us < deadline_us))
            deadline_us = outer_->deadline_us;
    }
    t_current = this;
}

rpc_wait_scope::rpc_wait_scope(detached_t, int64_t deadline)
    : deadline_us(deadline), outer_(t_current), detached_(true) {
    t_current = this;
}

rpc_wait_scope::~rpc_wait_scope() {
    // A reason the outer scope already holds is kept.
    if (!detached_ && outer_ != nullptr && outer_->stop == RPC_STOP_NONE) outer_->stop = stop;
    t_current = outer_;
}

rpc_wait_scope* rpc_wait_current() { return t_current; }

int64_t rpc_now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t rpc_deadline_after(uint64_t seconds) {
    if (seconds == 0) return 0;
    return rpc_now_us() + static_cast<int64_t>(seconds) * 1000000;
}
