// The Download RPC's arguments as read from the request element: values
// that do not fit their fields and numbers that are not numbers are faults,
// never cut or guessed; unknown elements are skipped.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/log.h"
#include "runtime/xml_find.h"
#include "runtime/xml_handle.h"
#include "transfer/download.h"

namespace {

struct QuietLog {
    int saved;
    QuietLog() : saved(log_settings.level.load()) { log_settings.level = 0; }
    ~QuietLog() { log_settings.level = saved; }
};

// Parses <cwmp:Download>children</cwmp:Download> and runs get_dl_param.
int parse(const std::string &children, TR_download *a)
{
    std::string xml = "<cwmp:Download xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">" + children + "</cwmp:Download>";
    XmlTree tree = xml_parse_opaque(xml.c_str());
    EXPECT_TRUE(tree);
    if (!tree)
        return -100;
    mxml_node_t *method = tree.get();
    if (mxmlGetType(method) != MXML_ELEMENT)
        method = xml_first_child_element(method);
    EXPECT_NE(method, nullptr);
    memset(a, 'z', sizeof *a); // get_dl_param must set every field
    return get_dl_param(method, a);
}

TEST(DownloadArgs, AllFieldsRead)
{
    TR_download a;
    ASSERT_EQ(parse("<CommandKey>ck-1</CommandKey><FileType>1 Firmware Upgrade Image</FileType>"
                    "<URL>http://files.example/fw.bin</URL><Username>fsuser</Username><Password>pw</Password>"
                    "<FileSize>1234</FileSize><TargetFileName>fw.bin</TargetFileName>"
                    "<DelaySeconds>30</DelaySeconds><SuccessURL>http://s</SuccessURL><FailureURL></FailureURL>"
                    "<Vendor-Extension><Inner>x</Inner></Vendor-Extension>",
                    &a),
              0);
    EXPECT_STREQ(a.command_key, "ck-1");
    EXPECT_STREQ(a.file_type, "1 Firmware Upgrade Image");
    EXPECT_STREQ(a.url, "http://files.example/fw.bin");
    EXPECT_STREQ(a.username, "fsuser");
    EXPECT_STREQ(a.password, "pw");
    EXPECT_EQ(a.file_size, 1234);
    EXPECT_STREQ(a.target_file_name, "fw.bin");
    EXPECT_EQ(a.delay_seconds, 30);
    EXPECT_STREQ(a.success_url, "http://s");
    EXPECT_STREQ(a.failure_url, "");
}

TEST(DownloadArgs, Table)
{
    QuietLog quiet;
    const std::string key32(32, 'k'), key33(33, 'k');
    const std::string url256 = "http://h/" + std::string(247, 'u'), url257 = url256 + "u";
    const std::string type65(65, 't');
    struct Case {
        std::string children;
        int rc;
        int32_t file_size = 0, delay = 0;
    };
    const Case cases[] = {
        {"<CommandKey>" + key32 + "</CommandKey>", 0, 0, 0},
        {"<CommandKey>" + key33 + "</CommandKey>", 9003},
        {"<URL>" + url256 + "</URL>", 0, 0, 0},
        {"<URL>" + url257 + "</URL>", 9003},
        {"<FileType>" + type65 + "</FileType>", 9003},
        {"<FileSize>12abc</FileSize>", 9003},
        {"<FileSize>-5</FileSize>", 0, -5, 0},
        {"<FileSize>+7</FileSize>", 0, 7, 0},
        {"<FileSize></FileSize><DelaySeconds/>", 0, 0, 0},
        {"<FileSize>2147483647</FileSize>", 0, 2147483647, 0},
        {"<FileSize>2147483648</FileSize>", 9003},
        {"<FileSize>99999999999999999999</FileSize>", 9003},
        {"<FileSize> 7</FileSize>", 9003},
        {"<FileSize>-</FileSize>", 9003},
        {"<DelaySeconds>-1</DelaySeconds>", 0, 0, -1},
        {"<DelaySeconds>1e3</DelaySeconds>", 9003},
        {"<Unknown>junk</Unknown><FileSize>10</FileSize><Other/>", 0, 10, 0},
        {"<cwmp:FileSize>11</cwmp:FileSize>", 0, 11, 0}, // a prefixed name is read by its local part
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.children.substr(0, 60));
        TR_download a;
        ASSERT_EQ(parse(c.children, &a), c.rc);
        if (c.rc != 0)
            continue;
        EXPECT_EQ(a.file_size, c.file_size);
        EXPECT_EQ(a.delay_seconds, c.delay);
        EXPECT_EQ(strlen(a.command_key), c.children.find(key32) != std::string::npos ? 32u : 0u);
    }
}

} // namespace
