#include "thrift/http_negotiate.h"

#include <algorithm>

#include "thrift/hs2_client.h"

namespace {

class http_negotiate final : public transport_http_auth {
  public:
    http_negotiate(std::unique_ptr<zyl::platform::gss_context> context, std::string first_token)
        : base_(std::move(context)), pending_(std::move(first_token)) {}
    ~http_negotiate() override { std::fill(pending_.begin(), pending_.end(), '\0'); }

    int authorization(std::string* value, std::string* error, bool* refused) override {
        std::string token;
        if (!pending_.empty()) {
            token.swap(pending_);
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

  private:
    std::unique_ptr<zyl::platform::gss_context> base_;
    std::string pending_;
};

}  // namespace

std::shared_ptr<transport_http_auth> http_negotiate_create(std::unique_ptr<zyl::platform::gss_context> context,
                                                           std::string first_token) {
    return std::make_shared<http_negotiate>(std::move(context), std::move(first_token));
}
