// Units of work over a plain C device library that records its loads: one
// load serves every call of a unit, the library is really unloaded at the
// unit's end (so a replaced file is used by the next unit), and outside a
// unit each call is its own load.
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "datamodel/dev_func.h"
#include "runtime/global_res.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "test_util.h"

namespace {

class Scope : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A link a test may point at another build of the library.
        lib = use_library_and_log(dir, "libdev.so", PLAIN_LIB);
        ASSERT_FALSE(lib.empty());
        setenv("DEVLIB_TRACE", dir.file("trace").c_str(), 1);
    }
    void TearDown() override
    {
        exit_logger();
        unsetenv("DEVLIB_TRACE");
    }
    // The trace as lines: "load", "unload" and the names of the calls.
    std::vector<std::string> trace()
    {
        std::vector<std::string> out;
        std::string t = read_text(dir.file("trace"));
        size_t start = 0, nl;
        while ((nl = t.find('\n', start)) != std::string::npos) {
            out.push_back(t.substr(start, nl - start));
            start = nl + 1;
        }
        return out;
    }
    std::string serial()
    {
        char text[DEVLIB_ID_SIZE] = {};
        EXPECT_EQ(call_dev_func("serial", DEVLIB_OP_GET, text, nullptr), 0);
        return text;
    }

    TempDir dir;
    std::string lib;
};

using Lines = std::vector<std::string>;

TEST_F(Scope, OneLoadPerUnitAndUnloadedAtItsEnd)
{
    {
        DevLibScope unit;
        ASSERT_TRUE(unit.ok());
        EXPECT_EQ(trace(), Lines{}) << "a unit that calls nothing loads nothing";
        int32_t v = 0;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(call_dev_func("dev_DeviceInfo_UpTime", DEVLIB_OP_GET, &v, nullptr), 0);
        {
            DevLibScope inner; // a nested unit shares the outer one's load
            EXPECT_EQ(dev_func("install"), 1);
        }
        void *sym = nullptr;
        DlHandle held = dev_lib_lookup("wandev", &sym);
        ASSERT_TRUE(held && sym);
        char wan[DEVLIB_WAN_PARAM_SIZE] = {};
        EXPECT_EQ(reinterpret_cast<devlib_text_fn>(sym)(wan), 0);
        EXPECT_EQ(dev_lib_depth(), 1);
        EXPECT_EQ(trace(), (Lines{"load", "dev_DeviceInfo_UpTime", "dev_DeviceInfo_UpTime",
                                  "dev_DeviceInfo_UpTime", "install", "wandev"}));
    }
    EXPECT_EQ(dev_lib_depth(), 0);
    EXPECT_EQ(trace().back(), "unload") << "closed at the end of the unit";

    // Without a unit every call loads and unloads the library.
    serial();
    serial();
    Lines t = trace();
    EXPECT_EQ(Lines(t.begin() + 7, t.end()), (Lines{"load", "serial", "unload", "load", "serial", "unload"}));
}

TEST_F(Scope, ReplacedLibraryIsUsedFromTheNextUnit)
{
    DevLibScope first;
    EXPECT_EQ(serial(), "PC-0001");
    // The file is replaced during the unit: the unit keeps its load...
    ASSERT_EQ(unlink(lib.c_str()), 0);
    ASSERT_EQ(symlink(PLAIN_LIB_B, lib.c_str()), 0);
    EXPECT_EQ(serial(), "PC-0001");
    dev_lib_end();
    dev_lib_begin(); // ...and the next unit loads the new file.
    EXPECT_EQ(serial(), "PC-0002");
    EXPECT_EQ(trace(), (Lines{"load", "serial", "serial", "unload", "load", "serial"}));
}

TEST_F(Scope, UnitsArePerThread)
{
    DevLibScope mine;
    EXPECT_EQ(serial(), "PC-0001");
    int depth_there = -1;
    std::thread other([&depth_there] { depth_there = dev_lib_depth(); });
    other.join();
    EXPECT_EQ(depth_there, 0);
    EXPECT_EQ(dev_lib_depth(), 1);
}

TEST_F(Scope, MissingFunctionsAreNamedOncePerCheck)
{
    DevLibScope unit;
    const char *names[] = {"serial", "no_such_a", "", "no_such_b", "no_such_a", nullptr};
    EXPECT_EQ(dev_lib_check(names, 6), 3);
    int32_t v;
    EXPECT_EQ(call_dev_func("no_such_b", DEVLIB_OP_GET, &v, nullptr), -1);
    std::string l = read_text(dir.file("cpe.log"));
    auto count = [&l](const std::string &what) {
        int n = 0;
        for (size_t at = 0; (at = l.find(what, at)) != std::string::npos; at += what.size())
            ++n;
        return n;
    };
    EXPECT_EQ(count("device function no_such_a missing from " + lib + "\n"), 1) << l;
    EXPECT_EQ(count("device function no_such_b missing from " + lib + "\n"), 2) << l;
    EXPECT_EQ(count("device function serial missing"), 0) << l;
    EXPECT_EQ(trace(), (Lines{"load"})) << "the check calls nothing and loads once";
}

TEST_F(Scope, UnloadableLibraryFailsEachCall)
{
    copy_text(dev_lib_path, dir.file("none.so").c_str());
    const char *names[] = {"serial"};
    EXPECT_EQ(dev_lib_check(names, 1), -1);
    DevLibScope unit;
    char text[DEVLIB_ID_SIZE];
    EXPECT_EQ(call_dev_func("serial", DEVLIB_OP_GET, text, nullptr), -1);
    EXPECT_EQ(dev_func("install"), -1);
    EXPECT_NE(read_text(dir.file("cpe.log")).find("none.so: cannot open shared object file"), std::string::npos);
}

} // namespace
