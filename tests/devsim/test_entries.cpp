// The simulated gateway's fixed entries, called the way the agent calls them:
// through dev_lib_path, outside a unit of work (a fresh load on every call)
// and inside one (one load, the state read once).
#include <cstdint>
#include <gtest/gtest.h>
#include <string>

#include "datamodel/dev_func.h"
#include "devsim/state.h"
#include "runtime/text.h"
#include "test_util.h"

namespace {

// Runs the simulated library's entries against a private state directory, so one test's values and
// journal can't reach another's. The fixture links the built library into a temporary directory,
// points dev_lib_path at the link and names the state directory in the environment; this has to
// happen before the first call. Tests then call entries by name, or look one up as a typed
// pointer, and check the outcome in the return value, the state and the journal. The test process
// and the loaded library meet in those files, so a value set directly here is seen by the next
// load.
class Entries : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string lib = dir.file("libdevsim.so");
        ASSERT_EQ(symlink(DEVSIM_PATH, lib.c_str()), 0);
        ASSERT_TRUE(copy_text(dev_lib_path, lib.c_str()));
        setenv("DEVSIM_STATE_DIR", dir.file("state").c_str(), 1);
    }
    void TearDown() override { unsetenv("DEVSIM_STATE_DIR"); }

    std::string journal() { return read_text(dir.file("state/journal")); }

    // Fn must match the symbol's real signature, since the cast checks nothing. The handle goes to
    // the caller, who has to keep it in scope while calling the pointer: code in an unloaded
    // library can't be run. An unknown name shows up as a null result, which callers assert on
    // first.
    template <typename Fn>
    Fn entry(const char *name, DlHandle &lib)
    {
        void *sym = nullptr;
        lib = dev_lib_lookup(name, &sym);
        return reinterpret_cast<Fn>(sym);
    }

    TempDir dir;
};

TEST_F(Entries, StateSurvivesRepeatedLoads)
{
    // Only the first call on an empty state gives 0. Each call here is a new load, so the later 1s
    // can only come from what the first one left on disk.
    EXPECT_EQ(dev_func("install"), 0);
    EXPECT_EQ(dev_func("install"), 1);
    EXPECT_EQ(dev_func("install"), 1);

    char key[DEVLIB_VALUE_SIZE];
    char text[] = "key-2024";
    EXPECT_EQ(call_dev_func("paramkey", DEVLIB_OP_SET, text, nullptr), DEVLIB_OK);
    ASSERT_EQ(call_dev_func("paramkey", DEVLIB_OP_GET, key, nullptr), 0);
    EXPECT_STREQ(key, "key-2024");
    // 34 characters are refused, and the GET that follows shows that the refused SET left the
    // earlier key in place.
    char too_long[] = "0123456789012345678901234567890123";
    EXPECT_EQ(call_dev_func("paramkey", DEVLIB_OP_SET, too_long, nullptr), DEVLIB_INVALID);
    ASSERT_EQ(call_dev_func("paramkey", DEVLIB_OP_GET, key, nullptr), 0);
    EXPECT_STREQ(key, "key-2024");

    // Identity comes from the state, so a changed value is reported.
    char serial[DEVLIB_ID_SIZE];
    ASSERT_EQ(call_dev_func("serial", DEVLIB_OP_GET, serial, nullptr), 0);
    ASSERT_EQ(devsim_set("InternetGatewayDevice.DeviceInfo.SerialNumber", "SN-9"), 0);
    ASSERT_EQ(call_dev_func("serial", DEVLIB_OP_GET, serial, nullptr), 0);
    EXPECT_STREQ(serial, "SN-9");
    // These identity values are read-only: even writing back the value just read gives -1. The
    // zeroed buffer makes a GET that stores nothing fail the non-empty check.
    for (const char *name : {"manu", "oui", "class"}) {
        char v[DEVLIB_ID_SIZE] = {};
        EXPECT_EQ(call_dev_func(name, DEVLIB_OP_GET, v, nullptr), 0) << name;
        EXPECT_STRNE(v, "") << name;
        EXPECT_EQ(call_dev_func(name, DEVLIB_OP_SET, v, nullptr), -1) << name;
    }
}

TEST_F(Entries, StateIsReadOncePerLoadAndWrittenThrough)
{
    const char *key = "InternetGatewayDevice.DeviceInfo.SerialNumber";
    char serial[DEVLIB_ID_SIZE];
    ASSERT_EQ(devsim_set(key, "SN-1"), 0);
    {
        DevLibScope unit;
        ASSERT_EQ(call_dev_func("serial", DEVLIB_OP_GET, serial, nullptr), 0);
        EXPECT_STREQ(serial, "SN-1");
        // Another writer's change is not read again within the load...
        ASSERT_EQ(devsim_set(key, "SN-2"), 0);
        ASSERT_EQ(call_dev_func("serial", DEVLIB_OP_GET, serial, nullptr), 0);
        EXPECT_STREQ(serial, "SN-1");
        // ...while the library's own change reaches the file at once, and
        // is made on a fresh read of it, keeping the other writer's change.
        char key_text[] = "pk-1";
        EXPECT_EQ(call_dev_func("paramkey", DEVLIB_OP_SET, key_text, nullptr), DEVLIB_OK);
        std::string file = read_text(dir.file("state/state"));
        EXPECT_NE(file.find("ManagementServer.ParameterKey=pk-1\n"), std::string::npos) << file;
        // The load still holds SN-1, so writing its own copy back would undo SN-2. The newline in
        // the search text pins the end of the value.
        EXPECT_NE(file.find("SerialNumber=SN-2\n"), std::string::npos) << file;
    }
    // The unit's end really unloads the library: the next load reads afresh.
    ASSERT_EQ(devsim_set(key, "SN-3"), 0);
    // Has to open after the block above has closed, or the serial would still be the SN-1 held by
    // the first load.
    DevLibScope next;
    ASSERT_EQ(call_dev_func("serial", DEVLIB_OP_GET, serial, nullptr), 0);
    EXPECT_STREQ(serial, "SN-3");
}

TEST_F(Entries, DeviceActionsAreJournalledNotExecuted)
{
    EXPECT_EQ(dev_func("taskreb"), 0);
    EXPECT_EQ(dev_func("factory_reset"), 0);
    EXPECT_EQ(dev_func("downkil"), 0);
    EXPECT_EQ(dev_func("diagnostic"), 0);
    DlHandle lib;
    auto trcmd = entry<devlib_cmd_fn>("trcmd", lib);
    ASSERT_NE(trcmd, nullptr);
    EXPECT_EQ(trcmd("iptables -I INPUT 1 -j ACCEPT -i eth1 -p tcp --dport 8099"), 0);
    // The whole journal is compared, so the order of the calls above matters, and an extra or
    // missing entry fails the test.
    EXPECT_EQ(journal(), "reboot\nfactory reset\nstop applications\ndiagnostic\n"
                         "command iptables -I INPUT 1 -j ACCEPT -i eth1 -p tcp --dport 8099\n");
    char v[32];
    // One, although a factory reset was requested too: only the reboot entry adds to this count.
    ASSERT_EQ(devsim_get("devsim.reboots", v, sizeof v), 0);
    EXPECT_STREQ(v, "1");
    ASSERT_EQ(devsim_get("InternetGatewayDevice.IPPingDiagnostics.DiagnosticsState", v, sizeof v), 0);
    EXPECT_STREQ(v, "Complete");
}

TEST_F(Entries, DownloadPath)
{
    // With no flash size in the state the entry reports 8 * 1024 * 1024; the value set next
    // replaces that default.
    EXPECT_EQ(dev_func("downsys"), 8388608);
    ASSERT_EQ(devsim_set("devsim.flash_size", "1000"), 0);
    EXPECT_EQ(dev_func("downsys"), 1000);

    DlHandle lib;
    auto downpar = entry<devlib_parse_fn>("downpar", lib);
    ASSERT_NE(downpar, nullptr);
    char image[] = "firmware bytes";
    char bad[] = "INVALID image";
    // For a good image, indexes 0, 1 and 2 give 1, 2 and 3, and index 3 gives 0. Zero is also the
    // answer for an empty image, one starting with INVALID, and a null pointer, even with a length
    // of 5. Lengths leave out the terminator.
    struct {
        char *image;
        int len;
        int index;
        int expect;
    } cases[] = {
        {image, 14, 0, 1}, {image, 14, 1, 2}, {image, 14, 2, 3}, {image, 14, 3, 0},
        {image, 0, 0, 0},  {bad, 13, 0, 0},   {nullptr, 5, 0, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(downpar(c.image, c.len, c.index), c.expect) << c.len << " " << c.index;

    // A second handle, so that the library behind downpar stays loaded.
    DlHandle lib2;
    auto taskfla = entry<devlib_image_fn>("taskfla", lib2);
    ASSERT_NE(taskfla, nullptr);
    EXPECT_EQ(taskfla(image, 14), 0);
    EXPECT_EQ(read_text(dir.file("state/flash-firmware.bin")), "firmware bytes");
    EXPECT_EQ(taskfla(nullptr, 3), -1);
    // zlib.crc32(b"firmware bytes")
    EXPECT_NE(journal().find("flash firmware 14 bytes crc32 6792e6f6\n"), std::string::npos);
}

TEST_F(Entries, UploadsAndWanParameter)
{
    // Both values contain "secret", so one search below covers the two. The provisioning code is
    // the counterpart that must appear, proving that the upload isn't merely empty.
    ASSERT_EQ(devsim_set("InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.KeyPassphrase", "secret1"), 0);
    ASSERT_EQ(devsim_set("InternetGatewayDevice.ManagementServer.Password", "secret2"), 0);
    ASSERT_EQ(devsim_set("InternetGatewayDevice.DeviceInfo.ProvisioningCode", "PC1"), 0);
    DlHandle lib;
    auto upfig = entry<devlib_upload_fn>("upfig", lib);
    ASSERT_NE(upfig, nullptr);
    std::string buf(DEVLIB_UPLOAD_SIZE, 'z');
    ASSERT_EQ(upfig(&buf[0], DEVLIB_UPLOAD_SIZE), 0);
    std::string cfg(buf.c_str());
    EXPECT_NE(cfg.find("ProvisioningCode=PC1\n"), std::string::npos) << cfg;
    EXPECT_EQ(cfg.find("secret"), std::string::npos) << cfg;

    // The log upload is bounded by the area and keeps the newest lines.
    for (int i = 0; i < 400; ++i)
        devsim_journal("line %03d %s", i, std::string(40, 'x').c_str());
    DlHandle lib2;
    auto uplog = entry<devlib_upload_fn>("uplog", lib2);
    ASSERT_NE(uplog, nullptr);
    std::string small(200, 'z');
    // A size of 100 allows 99 characters and the terminator at index 99. The buffer is really 200
    // long, so a write past the limit would change the 'z' at index 100 instead of foreign memory.
    ASSERT_EQ(uplog(&small[0], 100), 0);
    EXPECT_EQ(strlen(small.c_str()), 99u);
    EXPECT_EQ(small[100], 'z');
    ASSERT_EQ(uplog(&buf[0], DEVLIB_UPLOAD_SIZE), 0);
    EXPECT_NE(std::string(buf.c_str()).find("line 399"), std::string::npos);

    DlHandle lib3;
    auto wandev = entry<devlib_text_fn>("wandev", lib3);
    ASSERT_NE(wandev, nullptr);
    char path[DEVLIB_WAN_PARAM_SIZE];
    ASSERT_EQ(wandev(path), 0);
    // rfind with position 0 can only match at the start, which makes this a prefix test.
    EXPECT_EQ(std::string(path).rfind("InternetGatewayDevice.WANDevice.1.", 0), 0u);
}

} // namespace

// The ConnectionRequestURL's host: DEVSIM_CR_HOST when it is an address or a
// host name (a gateway of a fleet on one machine), else the interface rule.
TEST_F(Entries, ConnectionRequestUrlHost)
{
    write_text(dir.file("agent.conf"), "http://127.0.0.1:7547/acs\ncpe\npw\n0\n300\n0000-00-00T00:00:00\n\n"
                                       "20123\nacs\ncrpw\n3\n\n0\n");
    setenv("CWMPD_CONF_DIR", dir.path().c_str(), 1);
    auto url_with = [&](const char *host) {
        if (host)
            setenv("DEVSIM_CR_HOST", host, 1);
        else
            unsetenv("DEVSIM_CR_HOST");
        DlHandle lib;
        auto fn = entry<devlib_call_fn>("dev_ManagementServer_ConnectionRequestURL", lib);
        std::string buf(DEVLIB_VALUE_SIZE, '\0');
        if (!fn || fn(DEVLIB_OP_GET, &buf[0], nullptr) != 0)
            return std::string("(no value)");
        return std::string(buf.c_str());
    };
    const std::string fallback = url_with(nullptr);
    ASSERT_NE(fallback.find(":20123/0"), std::string::npos) << fallback;
    const struct {
        const char *host, *want;
    } cases[] = {
        {"127.0.0.5", "http://127.0.0.5:20123/0"},
        {"[2001:db8::7]", "http://[2001:db8::7]:20123/0"},
        {"gw-7.fleet.example", "http://gw-7.fleet.example:20123/0"},
        {"", nullptr},
        {"2001:db8::7", nullptr},      // an IPv6 literal needs its brackets
        {"[2001:db8::7", nullptr},
        {"bad host", nullptr},
        {"-gw.example", nullptr},
        {"gw.example:80", nullptr},
        {"1.2.3.456", nullptr},        // no IPv4 literal, and not a name either
    };
    for (const auto &c : cases)
        EXPECT_EQ(url_with(c.host), c.want ? c.want : fallback) << c.host;
    EXPECT_NE(journal().find("DEVSIM_CR_HOST not an address or host name, ignored"), std::string::npos);
    unsetenv("DEVSIM_CR_HOST");
    unsetenv("CWMPD_CONF_DIR");
}
