// The security-layer step that ends SASL GSSAPI (RFC 4752): the server's
// offer read, the layer chosen, the client's answer packed; and the
// service principal the Kerberos keys name.
#include "thrift/sasl_gssapi.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/gss.h"
#include "thrift/hs2_client.h"

namespace {

struct offer_case {
    const char* name;
    std::string bytes;
    bool valid;
    uint8_t layers;
    uint32_t max_message;
    uint8_t chosen;
};

class Offer : public ::testing::TestWithParam<offer_case> {};

TEST_P(Offer, IsReadAndAnswered) {
    const offer_case& c = GetParam();
    sasl_gss_offer o;
    ASSERT_EQ(sasl_gss_parse_offer(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &o), c.valid);
    if (!c.valid) return;
    EXPECT_EQ(o.layers, c.layers);
    EXPECT_EQ(o.max_message, c.max_message);
    EXPECT_EQ(sasl_gss_choose_layer(o.layers), c.chosen);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Offer,
    ::testing::Values(
        // hive.server2.thrift.sasl.qop=auth: no layer.
        offer_case{"AuthOnly", std::string("\x01\x01\x00\x00", 4), true, 1, 0x010000, SASL_GSS_LAYER_NONE},
        // auth-int: integrity, the only offer.
        offer_case{"IntegrityOnly", std::string("\x02\x00\xff\xff", 4), true, 2, 0xffff, SASL_GSS_LAYER_INTEGRITY},
        // auth-conf: privacy.
        offer_case{"PrivacyOnly", std::string("\x04\xff\xff\xff", 4), true, 4, 0xffffff, SASL_GSS_LAYER_PRIVACY},
        // A list of QOPs: no layer wins when offered, else the strongest.
        offer_case{"AllThree", std::string("\x07\x00\x10\x00", 4), true, 7, 0x1000, SASL_GSS_LAYER_NONE},
        offer_case{"IntegrityAndPrivacy", std::string("\x06\x00\x10\x00", 4), true, 6, 0x1000, SASL_GSS_LAYER_PRIVACY},
        offer_case{"UnknownBitsBeside", std::string("\xf2\x00\x00\x10", 4), true, 0xf2, 0x10, SASL_GSS_LAYER_INTEGRITY},
        offer_case{"NoKnownLayer", std::string("\xf8\x00\x00\x10", 4), false, 0, 0, 0},
        offer_case{"Short", std::string("\x01\x00\x00", 3), false, 0, 0, 0},
        offer_case{"Long", std::string("\x01\x00\x00\x00\x00", 5), false, 0, 0, 0},
        offer_case{"Empty", std::string(), false, 0, 0, 0}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Choice, PacksLayerSizeAndAuthzid) {
    EXPECT_EQ(sasl_gss_pack_choice(SASL_GSS_LAYER_PRIVACY, 0xffffff, ""), std::string("\x04\xff\xff\xff", 4));
    EXPECT_EQ(sasl_gss_pack_choice(SASL_GSS_LAYER_INTEGRITY, 0x123456, "bob"), std::string("\x02\x12\x34\x56" "bob", 7));
    // No layer: the size must be 0; a size past 24 bits is cut to the most.
    EXPECT_EQ(sasl_gss_pack_choice(SASL_GSS_LAYER_NONE, 0xffffff, ""), std::string("\x01\x00\x00\x00", 4));
    EXPECT_EQ(sasl_gss_pack_choice(SASL_GSS_LAYER_PRIVACY, 0x7fffffff, ""), std::string("\x04\xff\xff\xff", 4));
}

struct principal_case {
    const char* name;
    hs2_kerberos krb;
    const char* host;
    const char* principal;
};

class Principal : public ::testing::TestWithParam<principal_case> {};

TEST_P(Principal, IsBuiltFromTheKeys) {
    EXPECT_EQ(hs2_kerberos_service_principal(GetParam().krb, GetParam().host), GetParam().principal);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Principal,
    ::testing::Values(
        // 127.0.0.1 is canonicalised as a Java client does: localhost.
        principal_case{"HostCanonicalised", {"hive", "", "ZYL.TEST", "", ""}, "127.0.0.1", "hive/localhost@ZYL.TEST"},
        principal_case{"HostKeyword", {"hive", "_HOST", "ZYL.TEST", "", ""}, "LOCALHOST", "hive/localhost@ZYL.TEST"},
        principal_case{"ExplicitFqdnKept", {"hive", "Spark.Example.Test", "R", "", ""}, "127.0.0.1",
                       "hive/Spark.Example.Test@R"},
        principal_case{"NoRealmDefaultRealm", {"hive", "h.test", "", "", ""}, "127.0.0.1", "hive/h.test"},
        principal_case{"ServiceName", {"spark", "h.test", "R", "", ""}, "127.0.0.1", "spark/h.test@R"},
        principal_case{"EmptyServiceIsHive", {"", "h.test", "R", "", ""}, "127.0.0.1", "hive/h.test@R"},
        // A name that does not resolve stays as given, in lower case.
        principal_case{"UnresolvableKept", {"hive", "", "R", "", ""}, "No-Such-Host.invalid",
                       "hive/no-such-host.invalid@R"}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
