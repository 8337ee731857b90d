#include "thrift/http_negotiate.h"

#include <algorithm>
#include <chrono>

#include "thrift/hs2_client.h"

namespace {

class http_negotiate final : public transport_http_auth {
  public:
    http_negotiate(std::unique_ptr<zyl::platform::gss_context> context, std::string first_token)
        : base_(std::move(context)), pending_(std::move(first_token)) {}
    ~http_negotiate() override { std::fill(pending_.begin(), pending_.end(), '\0'); }

    int authorization(std::string* value, std::string* error, bool* refused) override {
        std::string token;
        std::unique_ptr<zyl::platform::gss_context> next = std::move(next_);
        zyl::platform::gss_error ignored;
        if (!pending_.empty()) {
            token.swap(pending_);
        } else if (next && std::chrono::steady_clock::now() - next_made_ < kNextTokenLife &&
                   next->step(nullptr, 0, &token, &ignored) >= 0) {
            // Made while the previous reply was awaited. (If that failed, a
            // context made now reports why.)
        } else {
            std::unique_ptr<zyl::platform::gss_context> c = base_->fresh();
            zyl::platform::gss_error e;
            if (!c || c->step(nullptr, 0, &token, &e) < 0) {
                *error = c ? e.text : "a new Kerberos context could not be made for " + base_->service_principal();
                *refused = c && e.credentials_refused();
                return -1;
            }
        }
        *value = "Negotiate " + hs2_base64_encode(token);
        std::fill(token.begin(), token.end(), '\0');
        return 0;
    }

    // Over plain HTTP (or to a server that sets no cookie) every request
    // needs a token of its own: the next one is made on the context's
    // helper while the server answers this one.
    void request_sent() override {
        if (next_ || !pending_.empty()) return;
        next_ = base_->fresh();
        if (!next_) return;
        next_->prepare();
        next_made_ = std::chrono::steady_clock::now();
    }

  private:
    // A token carries the time it was made, which the server checks
    // against its clock (within the realm's skew, 5 minutes by default):
    // one that waited longer than this for its request is not used.
    static constexpr std::chrono::seconds kNextTokenLife{60};

    std::unique_ptr<zyl::platform::gss_context> base_;
    std::string pending_;
    std::unique_ptr<zyl::platform::gss_context> next_;
    std::chrono::steady_clock::time_point next_made_;
};

}  // namespace

std::shared_ptr<transport_http_auth> http_negotiate_create(std::unique_ptr<zyl::platform::gss_context> context,
                                                           std::string first_token) {
    return std::make_shared<http_negotiate>(std::move(context), std::move(first_token));
}
