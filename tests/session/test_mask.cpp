// Credential values never reach the log: the masking of logged messages.
#include <gtest/gtest.h>

#include <string>

#include "transport/comm.h"

namespace {

struct MaskCase {
    const char *in;
    const char *out;
};

class Mask : public ::testing::TestWithParam<MaskCase> {};

TEST_P(Mask, Masks)
{
    EXPECT_EQ(mask_secrets(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Mask,
    ::testing::Values(
        // Parameter lists: the value of a secret parameter goes, its name stays.
        MaskCase{"<ParameterValueStruct><Name>InternetGatewayDevice.ManagementServer.Password</Name>"
                 "<Value xsi:type=\"xsd:string\">s3cret</Value></ParameterValueStruct>",
                 "<ParameterValueStruct><Name>InternetGatewayDevice.ManagementServer.Password</Name>"
                 "<Value xsi:type=\"xsd:string\">***</Value></ParameterValueStruct>"},
        MaskCase{"<Name>X.ConnectionRequestPassword</Name><Value>a b</Value>",
                 "<Name>X.ConnectionRequestPassword</Name><Value>***</Value>"},
        MaskCase{"<Name>IGD.LANDevice.1.WLANConfiguration.1.PreSharedKey.1.PreSharedKey</Name><Value>k</Value>",
                 "<Name>IGD.LANDevice.1.WLANConfiguration.1.PreSharedKey.1.PreSharedKey</Name><Value>***</Value>"},
        MaskCase{"<Name>W.KeyPassphrase</Name><Value>pp</Value><Name>W.WEPKey.1.WEPKey</Name><Value>0a0b</Value>",
                 "<Name>W.KeyPassphrase</Name><Value>***</Value><Name>W.WEPKey.1.WEPKey</Name><Value>***</Value>"},
        // Identifiers and ordinary values stay readable.
        MaskCase{"<Name>IGD.ManagementServer.ParameterKey</Name><Value>pk1</Value>"
                 "<Name>IGD.ManagementServer.Username</Name><Value>cpe</Value>",
                 "<Name>IGD.ManagementServer.ParameterKey</Name><Value>pk1</Value>"
                 "<Name>IGD.ManagementServer.Username</Name><Value>cpe</Value>"},
        // A secret name followed by an empty value, then a plain one.
        MaskCase{"<Name>a.Password</Name><Value></Value><Name>a.Enable</Name><Value>1</Value>",
                 "<Name>a.Password</Name><Value></Value><Name>a.Enable</Name><Value>1</Value>"},
        // Download and Upload credentials, any prefix.
        MaskCase{"<cwmp:Download><URL>http://f/x</URL><Username>u1</Username><Password>p1</Password>",
                 "<cwmp:Download><URL>http://f/x</URL><Username>***</Username><Password>***</Password>"},
        MaskCase{"<x:Username>u</x:Username><Password/>", "<x:Username>***</x:Username><Password/>"},
        // HTTP: Basic credentials go, the rest of the header stays.
        MaskCase{"POST /acs HTTP/1.1\r\nAuthorization: Basic Y3BlOnNlY3JldA==\r\nHost:h\r\n\r\n",
                 "POST /acs HTTP/1.1\r\nAuthorization: Basic ***\r\nHost:h\r\n\r\n"},
        MaskCase{"HTTP/1.1 200 OK\r\n\r\n<Value>plain</Value>", "HTTP/1.1 200 OK\r\n\r\n<Value>plain</Value>"},
        // Truncated input is copied without overrun.
        MaskCase{"<Name>a.Password</Name><Value", "<Name>a.Password</Name><Value"},
        MaskCase{"<Name>a.Password</Name><Value>tail", "<Name>a.Password</Name><Value>***"},
        MaskCase{"", ""}));

TEST(Mask, SecretNames)
{
    EXPECT_TRUE(is_secret_param_name("InternetGatewayDevice.ManagementServer.ConnectionRequestPassword"));
    EXPECT_TRUE(is_secret_param_name("X_Vendor_AdminKey"));
    EXPECT_FALSE(is_secret_param_name("InternetGatewayDevice.ManagementServer.ParameterKey"));
    EXPECT_FALSE(is_secret_param_name("IGD.Keyboard"));
    EXPECT_FALSE(is_secret_param_name(nullptr));
}

} // namespace
