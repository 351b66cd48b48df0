// The device function binding outside a unit of work: calls through a freshly
// loaded library, and the errors of a missing library (the loader's text) or
// function (its name).
#include <gtest/gtest.h>
#include <string>

#include "datamodel/dev_func.h"
#include "runtime/global_res.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "test_util.h"

namespace {

class DevFunc : public ::testing::Test {
protected:
    void SetUp() override
    {
        lib = use_library_and_log(dir, "libdevsim.so", DEVSIM_PATH);
        ASSERT_FALSE(lib.empty());
        setenv("DEVSIM_STATE_DIR", dir.file("state").c_str(), 1);
    }
    void TearDown() override
    {
        exit_logger();
        unsetenv("DEVSIM_STATE_DIR");
    }
    std::string log() { return read_text(dir.file("cpe.log")); }

    TempDir dir;
    std::string lib;
};

TEST_F(DevFunc, CallsTheLibrary)
{
    char text[DEVLIB_ID_SIZE] = {};
    EXPECT_EQ(call_dev_func("serial", DEVLIB_OP_GET, text, nullptr), 0);
    EXPECT_STRNE(text, "");
    EXPECT_EQ(dev_func("install"), 0);
    EXPECT_EQ(dev_func("install"), 1);
}

TEST_F(DevFunc, MissingLibraryIsLoggedAndFails)
{
    copy_text(dev_lib_path, dir.file("none.so").c_str());
    char text[DEVLIB_ID_SIZE];
    EXPECT_EQ(call_dev_func("serial", 0, text, nullptr), -1);
    EXPECT_EQ(dev_func("install"), -1);
    std::string l = log();
    // The loader's own text names the file.
    EXPECT_NE(l.find("none.so: cannot open shared object file"), std::string::npos) << l;
}

TEST_F(DevFunc, MissingSymbolIsLoggedAndFails)
{
    char text[DEVLIB_ID_SIZE];
    EXPECT_EQ(call_dev_func("no_such_entry", 0, text, nullptr), -1);
    EXPECT_EQ(dev_func("no_such_entry"), -1);
    void *sym = reinterpret_cast<void *>(1);
    EXPECT_FALSE(dev_lib_lookup("no_such_entry", &sym));
    EXPECT_EQ(sym, nullptr);
    std::string l = log();
    // Each failed call names the function and the library.
    std::string line = "device function no_such_entry missing from " + lib + "\n";
    size_t at = 0;
    int lines = 0;
    while ((at = l.find(line, at)) != std::string::npos) {
        ++lines;
        at += line.size();
    }
    EXPECT_EQ(lines, 3) << l;
}

} // namespace
