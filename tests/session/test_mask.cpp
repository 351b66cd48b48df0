// Credential values never reach the log: the masking of logged messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quiet.h"
#include "transport/comm.h"

using namespace std::string_literals;

namespace {

// The message is given in a buffer of exactly its size, so that a sanitizer
// build catches any read past len.
std::string mask(const std::string &in)
{
    std::vector<char> buf(in.begin(), in.end());
    return mask_secrets(buf.data(), buf.size());
}

// ---------------------------------------------------------------------------
// Exact results: what is hidden and that nothing else changes.

struct MaskCase {
    const char *in;
    const char *out;
};

class MaskExact : public ::testing::TestWithParam<MaskCase> {
    QuietLog quiet_;
};

TEST_P(MaskExact, Masks)
{
    EXPECT_EQ(mask_secrets(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MaskExact,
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
        // Identifiers and ordinary values stay readable.
        MaskCase{"<Name>IGD.ManagementServer.ParameterKey</Name><Value>pk1</Value>"
                 "<Name>IGD.ManagementServer.Username</Name><Value>cpe</Value>",
                 "<Name>IGD.ManagementServer.ParameterKey</Name><Value>pk1</Value>"
                 "<Name>IGD.ManagementServer.Username</Name><Value>cpe</Value>"},
        // Each struct decides for itself; an empty or self-closed secret value stays as it is.
        MaskCase{"<S><Name>a.Password</Name><Value></Value></S><S><Name>a.Enable</Name><Value>1</Value></S>"
                 "<S><Value/><Name>b.Password</Name></S>",
                 "<S><Name>a.Password</Name><Value></Value></S><S><Name>a.Enable</Name><Value>1</Value></S>"
                 "<S><Value/><Name>b.Password</Name></S>"},
        // Names and values without a struct around them share their parent:
        // one secret name there hides every value beside it.
        MaskCase{"<Name>a.Password</Name><Value>pw</Value><Name>a.Enable</Name><Value>1</Value>",
                 "<Name>a.Password</Name><Value>***</Value><Name>a.Enable</Name><Value>***</Value>"},
        // The whole content goes: CDATA, references, nested markup, attributes kept.
        MaskCase{"<S><Name>a.Password</Name><Value a='>'>x<![CDATA[y]]>&amp;<b>z</b></Value></S>",
                 "<S><Name>a.Password</Name><Value a='>'>***</Value></S>"},
        // "<?>" is a whole instruction to the loader: what follows it is read.
        MaskCase{"<?><S><Name>a.Password</Name><Value>pw</Value></S><?x?>",
                 "<?><S><Name>a.Password</Name><Value>***</Value></S><?x?>"},
        // Download and Upload credentials, any prefix.
        MaskCase{"<cwmp:Download><URL>http://f/x</URL><Username>u1</Username><Password>p1</Password>",
                 "<cwmp:Download><URL>http://f/x</URL><Username>***</Username><Password>***</Password>"},
        MaskCase{"<x:Username>u</x:Username><Password/>", "<x:Username>***</x:Username><Password/>"},
        // HTTP: an Authorization value goes whole after its scheme, the rest
        // of the head stays. A Digest line goes too: its response with the
        // nonce, cnonce and nc beside it lets the password be guessed offline.
        MaskCase{"POST /acs HTTP/1.1\r\nAuthorization: Basic Y3BlOnNlY3JldA==\r\nHost:h\r\n\r\n",
                 "POST /acs HTTP/1.1\r\nAuthorization: Basic ***\r\nHost:h\r\n\r\n"},
        MaskCase{"GET /f HTTP/1.1\r\nauthorization:basic  Y3Bl\r\nProxy-Authorization: Basic eDp5\r\n\r\n",
                 "GET /f HTTP/1.1\r\nauthorization:basic  ***\r\nProxy-Authorization: Basic ***\r\n\r\n"},
        MaskCase{"GET /f HTTP/1.1\r\nAuthorization: Basic\r\n Y3BlOnNlY3JldA==\r\nHost: h\r\n\r\n",
                 "GET /f HTTP/1.1\r\nAuthorization: Basic\r\n ***\r\nHost: h\r\n\r\n"},
        MaskCase{"POST /acs HTTP/1.1\r\nAuthorization: Digest username=\"cpe\", realm=\"r\", nonce=\"n\", "
                 "uri=\"/acs\", nc=00000001, cnonce=\"c\", response=\"0123abcd\"\r\n\tx=y\r\n\r\n",
                 "POST /acs HTTP/1.1\r\nAuthorization: Digest ***\r\n\t***\r\n\r\n"},
        // Cookies: names and attributes stay, every value goes, in the agent's
        // two request forms and in what an ACS sets (a date's comma, a quoted
        // comma, several Set-Cookie2 cookies, a bare value, a first pair named
        // like an attribute, a folded line).
        MaskCase{"POST /acs HTTP/1.1\r\nCookie2: $Version=\"1\"\r\nCookie: sid=A1B2;lang=en\r\n\r\n",
                 "POST /acs HTTP/1.1\r\nCookie2: $Version=\"1\"\r\nCookie: sid=***;lang=***\r\n\r\n"},
        MaskCase{"POST /acs HTTP/1.1\r\nCookie: $Version=\"1\";session=ab==;$Path=/ACS;$Domain=d;path=p\r\n\r\n",
                 "POST /acs HTTP/1.1\r\nCookie: $Version=\"1\";session=***;$Path=/ACS;$Domain=d;path=***\r\n\r\n"},
        MaskCase{"HTTP/1.1 200 OK\r\nSet-Cookie: session=0a1b; Path=/ACS; Expires=Wed, 09 Jun 2021 10:18:14 GMT; "
                 "HttpOnly\r\nset-cookie2: a=\"x,y\"; Version=1, b=2; Port=\"80\"\r\n\r\n<x/>",
                 "HTTP/1.1 200 OK\r\nSet-Cookie: session=***; Path=/ACS; Expires=Wed, 09 Jun 2021 10:18:14 GMT; "
                 "HttpOnly\r\nset-cookie2: a=***; Version=1, b=***; Port=\"80\"\r\n\r\n<x/>"},
        MaskCase{"HTTP/1.1 200 OK\r\nSet-Cookie: tokenonly\r\nSet-Cookie: Path=s3; Path=/\r\n"
                 "Set-Cookie: a=1; Expires=soon, b=2\r\nSet-Cookie: c=3;\r\n d=4\r\n\r\n",
                 "HTTP/1.1 200 OK\r\nSet-Cookie: ***\r\nSet-Cookie: Path=***; Path=/\r\n"
                 "Set-Cookie: a=***; Expires=soon, b=***\r\nSet-Cookie: c=***;\r\n ***\r\n\r\n"},
        MaskCase{"HTTP/1.1 200 OK\r\n\r\n<Value>plain</Value>", "HTTP/1.1 200 OK\r\n\r\n<Value>plain</Value>"},
        // Cut messages are copied without overrun; what may have lost its
        // name is hidden.
        MaskCase{"<Name>a.Password</Name><Value", "<Name>a.Password</Name><Value"},
        MaskCase{"<Name>a.Password</Name><Value>tail", "<Name>a.Password</Name><Value>***"},
        MaskCase{"<S><Name>a.SSID</Name><Value>net</Value></S><S><Value>tail",
                 "<S><Name>a.SSID</Name><Value>net</Value></S><S><Value>***"},
        // A URL's user-info goes, its host and path stay; an entity that may
        // stand for the '@' hides the whole authority.
        MaskCase{"<URL>http://fsuser:pw-1@10.0.0.1:8080/fw.bin</URL>", "<URL>http://***@10.0.0.1:8080/fw.bin</URL>"},
        MaskCase{"<URL>http://u:p&#64;h/x</URL>", "<URL>http://***/x</URL>"},
        MaskCase{"<URL>http://files.example.com/a@b</URL>", "<URL>http://files.example.com/a@b</URL>"},
        MaskCase{"", ""}));

// ---------------------------------------------------------------------------
// Spellings of a credential in a SetParameterValues: none may leave the
// secret in the output, and what is not secret must stay readable.

std::string spv(const std::string &structs)
{
    std::string body = "<?xml version=\"1.0\"?>\n<soap-env:Envelope xmlns:soap-env=\"http://schemas.xmlsoap.org/"
                       "soap/envelope/\" xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">\n<soap-env:Header>"
                       "<cwmp:ID soap-env:mustUnderstand=\"1\">id-42</cwmp:ID></soap-env:Header>\n"
                       "<soap-env:Body><cwmp:SetParameterValues>\n"
                       "<ParameterList soap-enc:arrayType=\"cwmp:ParameterValueStruct[2]\">\n" +
                       structs + "\n</ParameterList>\n<ParameterKey>pk-7</ParameterKey>\n"
                                 "</cwmp:SetParameterValues></soap-env:Body></soap-env:Envelope>\n";
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The struct every case carries beside the secret one: its value must survive.
const std::string PUBLIC = "<ParameterValueStruct><Name>Device.WiFi.SSID.1.SSID</Name>"
                           "<Value xsi:type=\"xsd:string\">public-ssid</Value></ParameterValueStruct>";

// The message cut `after` bytes past the start of `marker`.
std::string cut(const std::string &s, const char *marker, size_t after) { return s.substr(0, s.find(marker) + after); }

struct Spelling {
    const char *what;
    std::string in;
    std::string leak;              // must not appear in the output
    std::vector<std::string> kept; // must appear in the output
};

std::vector<Spelling> spellings()
{
    const std::string v = "<Value xsi:type=\"xsd:string\">";
    return {
        {"plain",
         spv(PUBLIC + "<ParameterValueStruct><Name>Device.Users.User.1.Password</Name>" + v +
             "s3cr3t</Value></ParameterValueStruct>"),
         "s3cr3t",
         {"public-ssid", "<Name>Device.Users.User.1.Password</Name>", v + "***</Value>", "pk-7", "id-42"}},
        {"value before name",
         spv("<ParameterValueStruct>" + v + "s3cr3t</Value><Name>Device.Users.User.1.Password</Name>"
             "</ParameterValueStruct>" + PUBLIC),
         "s3cr3t",
         {"public-ssid", v + "***</Value>"}},
        {"decimal character reference in the name",
         spv(PUBLIC + "<ParameterValueStruct><Name>IGD.ManagementServer.Pass&#119;ord</Name>" + v +
             "s3cr3t</Value></ParameterValueStruct>"),
         "s3cr3t",
         {"public-ssid", "Pass&#119;ord"}},
        {"hexadecimal character reference in the name",
         spv(PUBLIC + "<ParameterValueStruct><Name>IGD.ManagementServer.Pass&#x77;ord</Name>" + v +
             "s3cr3t</Value></ParameterValueStruct>"),
         "s3cr3t",
         {"public-ssid"}},
        {"name in CDATA with blanks around it",
         spv(PUBLIC + "<ParameterValueStruct><Name> <![CDATA[IGD.ManagementServer.Pass]]>word\n</Name>" + v +
             "s3cr3t</Value></ParameterValueStruct>"),
         "s3cr3t",
         {"public-ssid"}},
        {"value in CDATA",
         spv(PUBLIC + "<ParameterValueStruct><Name>Device.WiFi.AccessPoint.1.Security.KeyPassphrase</Name>" + v +
             "<![CDATA[s3cr3t]]></Value></ParameterValueStruct>"),
         "s3cr3t",
         {"public-ssid", v + "***</Value>"}},
        {"entity-encoded value",
         spv(PUBLIC + "<ParameterValueStruct><Name>Device.WiFi.AccessPoint.1.Security.PreSharedKey</Name>" + v +
             "&#115;3cr3t&amp;&lt;</Value></ParameterValueStruct>"),
         "3cr3t",
         {"public-ssid", v + "***</Value>"}},
        {"odd prefixes, comments and layout between the elements",
         spv(PUBLIC + "<a:ParameterValueStruct>\n  <!-- set by the ACS -->\n  <zz:Value xsi:type=\"xsd:string\">"
                      "s3cr3t</zz:Value>\n  <q:Name>Device.WiFi.AccessPoint.1.Security.WEPKey</q:Name>\n"
                      "</a:ParameterValueStruct>"),
         "s3cr3t",
         {"public-ssid", "<!-- set by the ACS -->", ">***</zz:Value>"}},
        {"vendor names in other cases",
         spv("<ParameterValueStruct><Name>X_ACME_Admin.password</Name>" + v +
             "s3cr3t</Value></ParameterValueStruct><ParameterValueStruct><Name>X_ACME_WPAKEY</Name>" + v +
             "s3cr3t</Value></ParameterValueStruct>" + PUBLIC),
         "s3cr3t",
         {"public-ssid"}},
        {"unknown entity in the name",
         spv(PUBLIC + "<ParameterValueStruct><Name>IGD.ManagementServer.Pass&wrd;</Name>" + v +
             "s3cr3t</Value></ParameterValueStruct>"),
         "s3cr3t",
         {"public-ssid"}},
        {"comment inside the name",
         spv(PUBLIC + "<ParameterValueStruct><Name>IGD.ManagementServer.Pass<!-- -->word</Name>" + v +
             "s3cr3t</Value></ParameterValueStruct>"),
         "s3cr3t",
         {"public-ssid"}},
        {"name and value matched by substring, as the agent matches them",
         spv(PUBLIC + "<ParameterValueStruct><ParamName>Device.Users.User.1.Password</ParamName>"
                      "<NewValue>s3cr3t</NewValue></ParameterValueStruct>"),
         "s3cr3t",
         {"public-ssid"}},
        {"cut inside the secret value",
         cut(spv(PUBLIC + "<ParameterValueStruct><Name>Device.Users.User.1.Password</Name>" + v + "s3cr3t"), "s3cr3t",
             4),
         "s3cr",
         {"public-ssid"}},
        {"cut before the name of a value written first",
         cut(spv(PUBLIC + "<ParameterValueStruct>" + v + "s3cr3t</Value><Name>Device.Users.User.1.Password</Name>"),
             "<Name>Device.Users", 0),
         "s3cr3t",
         {"public-ssid"}},
        {"NUL byte before the secret struct",
         spv(PUBLIC + "\0"s + "<ParameterValueStruct><Name>Device.Users.User.1.Password</Name>" + v +
             "s3cr3t</Value></ParameterValueStruct>"),
         "s3cr3t",
         {"public-ssid"}},
        {"NUL byte inside a value after which the secret follows",
         spv("<ParameterValueStruct><Name>Device.WiFi.SSID.1.SSID</Name>" + v + "x\0y</Value>"s +
             "<Name>IGD.X.Pass</Name></ParameterValueStruct><ParameterValueStruct><Name>A.Note</Name>" + v +
             "s3cr3t</Value></ParameterValueStruct>"),
         "s3cr3t",
         {"id-42", "<Name>Device.WiFi.SSID.1.SSID</Name>"}},
        {"unterminated attribute quote",
         spv(PUBLIC + "<ParameterValueStruct><Name>Device.WiFi.SSID.2.SSID</Name><Value xsi:type=\"xsd:string>"
                      "s3cr3t</Value></ParameterValueStruct>"),
         "s3cr3t",
         {"public-ssid"}},
        {"unterminated CDATA",
         spv(PUBLIC).substr(0, spv(PUBLIC).find("\n</ParameterList>")) +
             "<ParameterValueStruct><Name>A.B</Name><Value><![CDATA[s3cr3t</Value>",
         "s3cr3t",
         {"public-ssid"}},
        {"mismatched end tag",
         spv(PUBLIC + "<ParameterValueStruct><Name>A.B</Nmae><Value>s3cr3t</Value></ParameterValueStruct>"),
         "s3cr3t",
         {"public-ssid"}},
        {"Download credentials in CDATA and with a prefix",
         "HTTP/1.1 200 OK\r\n\r\n<cwmp:Download><CommandKey>ck</CommandKey><URL>http://fs/img</URL>"
         "<cwmp:Username>s3cr3t-user</cwmp:Username><Password><![CDATA[s3cr3t]]></Password></cwmp:Download>",
         "s3cr3t",
         {"<URL>http://fs/img</URL>", "<cwmp:Username>***</cwmp:Username>", "<Password>***</Password>"}},
        {"Basic credentials of a sent message",
         "POST /acs HTTP/1.1\r\nHost: acs\r\nAuthorization: Basic czNjcjN0OnMzY3IzdA==\r\n"
         "Content-Length: 0\r\n\r\n",
         "czNjcjN0",
         {"Authorization: Basic ***\r\n", "Host: acs\r\n", "Content-Length: 0\r\n\r\n"}},
    };
}

TEST(MaskSpellings, SecretNeverShownRestReadable)
{
    QuietLog quiet;
    for (const Spelling &c : spellings()) {
        SCOPED_TRACE(c.what);
        std::string out = mask(c.in);
        EXPECT_EQ(out.find(c.leak), std::string::npos) << out;
        for (const std::string &k : c.kept)
            EXPECT_NE(out.find(k), std::string::npos) << "missing: " << k << "\n" << out;
    }
}

// A well-formed message without secrets comes out unchanged: the mask does
// not hide values merely for being values.
TEST(MaskSpellings, PlainMessageUnchanged)
{
    std::string in = spv(PUBLIC +
                         "<ParameterValueStruct><Name>Device.ManagementServer.Username</Name>"
                         "<Value xsi:type=\"xsd:string\">cpe-user</Value></ParameterValueStruct>"
                         "<ParameterValueStruct><Name>Device.ManagementServer.ParameterKey</Name>"
                         "<Value>&lt;k&gt;</Value></ParameterValueStruct>\n"
                         "<ParameterValueStruct><Name> <![CDATA[Device.Time.Enable]]>\n</Name><Value>true</Value>"
                         "</ParameterValueStruct><ParameterValueStruct><Value>ssid-2</Value>"
                         "<Name>Device.WiFi.SSID.2.S&#83;&#x49;D&amp;</Name></ParameterValueStruct>");
    EXPECT_EQ(mask(in), in);
}

// A message of len bytes is read to its end, past NUL bytes, and never
// beyond len. The loader stops at a NUL, so all character data after one is
// hidden, names included.
TEST(MaskSpellings, ReadsExactlyLenBytes)
{
    QuietLog quiet;
    std::string in = "<S><Name>a.SSID</Name><Value>n\0t</Value></S><S><Name>a.Password</Name><Value>pw</Value></S>"s;
    EXPECT_EQ(mask(in),
              "<S><Name>a.SSID</Name><Value>***</Value></S><S><Name>***</Name><Value>***</Value></S>");
    // Given a length shorter than the buffer, only that much is read: the
    // output ends where the length ends, cut inside the value or a tag.
    std::string whole = "<S><Name>a.Password</Name><Value>pw</Value></S>";
    EXPECT_EQ(mask_secrets(whole.data(), whole.find("pw") + 1), "<S><Name>a.Password</Name><Value>***");
    EXPECT_EQ(mask(whole.substr(0, 5)), "<S><N");
    EXPECT_EQ(mask_secrets(nullptr, 5), "");
    EXPECT_EQ(mask_secrets(nullptr), "");
}

// Adversarial shapes (deep nesting, stray end tags, unclosed quotes, many
// names before one value) still end with the secret masked.
TEST(MaskSpellings, HostileInputStillMasked)
{
    QuietLog quiet;
    std::string deep, quotes, endtags, names;
    for (int i = 0; i < 100000; i++) {
        deep += "<a>";
        endtags += "</b>";
        quotes += "<a b=\"";
        names += "<Name>x.Password</Name>";
    }
    std::string out1 = mask(deep + endtags + "<Name>p.Password</Name><Value>s3cr3t</Value>");
    std::string out2 = mask(quotes + "s3cr3t");
    std::string out3 = mask("<S>" + names + "<Value>s3cr3t</Value></S>");
    EXPECT_EQ(out1.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(out2.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(out3.find("s3cr3t"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Parameter names: the last path component decides, case ignored.

TEST(MaskNames, SecretParameterNames)
{
    for (const char *n : {"InternetGatewayDevice.ManagementServer.ConnectionRequestPassword", "X_Vendor_AdminKey",
                          "Device.X_ACME_Admin.password", "Device.WiFi.X_ACME_WPAKey", "x_acme_wpakey",
                          "Device.WiFi.AccessPoint.1.Security.KeyPassphrase", "IGD.WEPKey.1.WEPKey",
                          "Device.WiFi.AccessPoint.1.Security.RadiusSecret", "Device.Cellular.Interface.1.USIM.PIN",
                          "X_ACME_AdminPwd", " Device.Users.User.1.Password \n", "Device.Users.User.1.Password."}) {
        EXPECT_TRUE(is_secret_param_name(n)) << n;
    }
    for (const char *n : {"InternetGatewayDevice.ManagementServer.ParameterKey", "X.commandkey", "IGD.Keyboard",
                          "Device.ManagementServer.Username", "Device.IP.Diagnostics.IPPing",
                          "Device.NAT.PortMappingNumberOfEntries", "Device.Users.PasswordReset.1.Enable", ""}) {
        EXPECT_FALSE(is_secret_param_name(n)) << n;
    }
    EXPECT_FALSE(is_secret_param_name(nullptr));
}

} // namespace
