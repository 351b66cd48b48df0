// Temporary configuration directory and helpers for the data model tests.
#include "dm_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/global_res.h"
#include "runtime/log.h"
#include "runtime/text.h"

// Gives each data model test a directory of its own under /tmp and points the process-wide paths,
// environment variables and logger at it. Tests then write a model or an attribute file there and
// call load(), which rebuilds the object tree and keeps what was written to stderr. The tree and
// the log settings are global, so SetUp() must run before any other helper, and TearDown() resets
// the tree and closes the logger before it removes the directory.
void DataModelTest::SetUp()
{
    // mkdtemp() writes the final name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/dmXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    copy_text(g_paths.param_conf, (dir_ + "/param.xml").c_str());
    copy_text(g_paths.attri_conf, (dir_ + "/attri.conf").c_str());
    fake_lib_ = dir_ + "/fake.so";
    devsim_lib_ = dir_ + "/devsim.so";
    ASSERT_EQ(symlink(DM_FAKE_DEV, fake_lib_.c_str()), 0);
    ASSERT_EQ(symlink(DM_DEVSIM, devsim_lib_.c_str()), 0);
    setenv("DEVSIM_STATE_DIR", (dir_ + "/devsim").c_str(), 1);
    setenv("TORVO_DIR", (dir_ + "/torvo").c_str(), 1);
    copy_text(g_paths.log_file, (dir_ + "/cpe.log").c_str());
    copy_text(g_paths.log_file_bak, (dir_ + "/cpe.log.bak").c_str());
    ASSERT_EQ(init_logger(), 0);
    log_settings.level = 1;
    log_settings.out_mode = 0;
    log_settings.size_kb = 1 << 20;
    log_settings.module = 0;
    reset_object_tree();
}

void DataModelTest::TearDown()
{
    reset_object_tree();
    exit_logger();
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0)
        ADD_FAILURE() << "cannot remove " << dir_;
}

void DataModelTest::write_param_xml(const std::string &text)
{
    // The stream is closed when the function returns, so the file is complete before load() goes
    // on to read it.
    std::ofstream f(dir_ + "/param.xml", std::ios::binary);
    f << text;
}

std::string DataModelTest::wrap(const std::string &model, const std::string &extra_funcs,
                                const std::string &lib) const
{
    // An empty lib selects the fake device library linked in SetUp().
    return "<?xml version=\"1.0\"?>\n<!--Param.xml test model-->\n<TR069>\n<model>\n" + model +
           "\n</model>\n<functions>\n<lib name=\"" + (lib.empty() ? fake_lib_ : lib) +
           "\"/>\n<install name=\"install\"/>\n" + extra_funcs + "</functions>\n</TR069>\n";
}

int DataModelTest::load(const std::string &text)
{
    // Resetting first lets one test load several models in turn. log_ holds the output of the
    // latest load only.
    reset_object_tree();
    write_param_xml(text);
    testing::internal::CaptureStderr();
    int r = init_object_tree();
    log_ = testing::internal::GetCapturedStderr();
    return r;
}

void DataModelTest::write_attri(int32_t count, const std::vector<TR_param_attr> &records, size_t trailing)
{
    // The count is written as given and not taken from records, so a test can make the two
    // disagree. trailing adds stray bytes after the last record.
    std::string data(reinterpret_cast<const char *>(&count), sizeof count);
    for (const TR_param_attr &r : records)
        data.append(reinterpret_cast<const char *>(&r), sizeof r);
    data.append(trailing, '\x5a');
    std::ofstream f(dir_ + "/attri.conf", std::ios::binary);
    f << data;
}

TR_param_attr DataModelTest::rec(const char *name, int noti, const char *access)
{
    TR_param_attr r;
    // memset() also clears any padding, which matters because write_attri() copies the record to
    // the file byte for byte.
    memset(&r, 0, sizeof r);
    copy_text(r.name, name);
    r.noti = noti;
    copy_text(r.access_list, access);
    return r;
}

std::string DataModelTest::file_bytes(const std::string &path) const
{
    // A file that cannot be opened gives an empty string, the same as an empty file.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string child_names(const tr_obj *obj)
{
    std::string out;
    // Names come in sibling order, joined as "A,B"; a null object gives an empty string.
    for (const tr_obj *c = obj ? obj->child : nullptr; c; c = c->next)
        out += (out.empty() ? "" : ",") + std::string(c->name);
    return out;
}

std::string param_names(const tr_obj *obj)
{
    std::string out;
    for (const tr_param *p = obj ? obj->params : nullptr; p; p = p->next)
        out += (out.empty() ? "" : ",") + std::string(p->name);
    return out;
}
