// Without MIT's GSS-API library the driver still loads and connects by other
// means; a Kerberos connection fails at once, naming the library, with
// SQLSTATE 08001, before any byte goes to the server.
#include "platform/gss.h"

#include <gtest/gtest.h>

#include <string>

#include "thrift/hs2_client.h"

namespace {

TEST(GssLibrary, MissingLibraryIsNamed) {
    zyl::platform::gss_set_library_for_tests("libgssapi_krb5.so.missing");
    std::string why;
    EXPECT_FALSE(zyl::platform::gss_library_available(&why));
    EXPECT_NE(why.find("libgssapi_krb5.so.missing"), std::string::npos) << why;
    EXPECT_NE(why.find("install libgssapi-krb5-2"), std::string::npos) << why;

    zyl::platform::gss_client_options o;
    o.service_principal = "hive/localhost@ZYL.TEST";
    zyl::platform::gss_error e;
    EXPECT_EQ(zyl::platform::gss_context::create(o, &e), nullptr);
    EXPECT_EQ(e.kind, zyl::platform::gss_failure::library);
    EXPECT_FALSE(e.credentials_refused());
    EXPECT_EQ(zyl::platform::gss_default_client_principal(), "");

    // Port 9 on loopback: nothing is opened before the library is there.
    hs2_client* c = hs2_client_create();
    hs2_kerberos krb;
    krb.realm = "ZYL.TEST";
    EXPECT_EQ(hs2_connect_kerberos(c, "127.0.0.1", 9, HS2_TRANSPORT_BINARY, 0, krb), -1);
    EXPECT_NE(std::string(hs2_get_error(c)).find("Kerberos: Kerberos needs MIT Kerberos' GSS-API library "
                                                 "libgssapi_krb5.so.missing"),
              std::string::npos)
        << hs2_get_error(c);
    EXPECT_STREQ(c->server_state, "");
    hs2_client_destroy(c);

    zyl::platform::gss_set_library_for_tests(nullptr);
    EXPECT_TRUE(zyl::platform::gss_library_available(&why)) << why;
}

}  // namespace
