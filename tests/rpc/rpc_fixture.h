// Fixture of the RPC unit tests: a temporary configuration directory, a small
// parameter tree loaded from a param.xml written here, the test device
// library, and helpers that build a request envelope, run a handler and look
// into the response it produced.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <mxml.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "datamodel/TRF_param.h"
#include "devsim/state.h"
#include "runtime/global_res.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "runtime/xml_find.h"
#include "runtime/xml_handle.h"
#include "events/event.h"
#include "transport/session.h"
#include "soap/soapgen.h"
#include "soap/xml_stream.h"
#include "transfer/cpe_task_list.h"

namespace rpctest {

// Template of the fixture model; @LIB@ is replaced by the library path.
// Parameters of one object are listed in the tree as P1, Pn, ..., P2.
// Templates "0" have rw 0 whatever their multi-instance object allows, as
// in real models: Host (and Host.{i}.Port) can add and delete instances,
// Fixed cannot.
inline const char *kParamXml = R"(<?xml version="1.0"?>
<!--Param.xml-->
<TR069><model>
<obj name="InternetGatewayDevice" rw="0">
  <param name="Str" type="string" rw="2" dev_func="t_str"/>
  <param name="B64" type="Base64" rw="2" dev_func="t_b64"/>
  <param name="Time" type="dateTime" rw="2" dev_func="t_time"/>
  <param name="Bool" type="boolean" rw="2" dev_func="t_bool"/>
  <param name="UInt" type="unsignedInt" rw="2" dev_func="t_uint"/>
  <param name="Int" type="int" rw="2" dev_func="t_int"/>
  <param name="Special" type="string" rw="2" dev_func="t_special"/>
  <obj name="DeviceInfo" rw="0">
    <param name="HardwareVersion" type="string" rw="0" dev_func="t_ro"/>
    <param name="Secret" type="string" rw="1" dev_func="t_secret"/>
    <param name="SecretPin" type="int" rw="1" dev_func="t_int"/>
    <param name="SecretTime" type="dateTime" rw="1" dev_func="t_time"/>
  </obj>
  <obj name="Net" rw="0">
    <obj name="A" rw="0">
      <param name="P" type="string" rw="0" dev_func="t_ro"/>
      <obj name="AX" rw="0"><param name="Q" type="string" rw="0" dev_func="t_ro"/></obj>
    </obj>
    <obj name="B" rw="0"><param name="P" type="string" rw="0" dev_func="t_ro"/></obj>
    <obj name="C" rw="0">
      <param name="P" type="string" rw="0" dev_func="t_ro"/>
      <obj name="CX" rw="0"><param name="Q" type="string" rw="0" noti="0" noti_rw="0" dev_func="t_ro"/></obj>
    </obj>
  </obj>
  <obj name="Host" rw="1" max="2" obj_dev_func="t_host">
    <obj name="0" rw="0">
      <param name="Name" type="string" rw="2" dev_func="t_hostname"/>
      <obj name="Port" rw="1" max="2" obj_dev_func="t_host">
        <obj name="0" rw="0"><param name="Id" type="string" rw="0" dev_func="t_ro"/></obj>
      </obj>
    </obj>
  </obj>
  <obj name="Fixed" rw="0" max="2" obj_dev_func="t_host">
    <obj name="0" rw="0"><param name="Name" type="string" rw="2" dev_func="t_hostname"/></obj>
  </obj>
  <obj name="Broken" rw="0">
    <param name="Fail" type="string" rw="2" dev_func="t_fail"/>
  </obj>
</obj>
</model>
<functions>
  <lib name="@LIB@"/>
  <paramkey name="t_paramkey"/>
  <taskreb name="t_reboot"/>
  <factory_reset name="t_factory"/>
  <diagnostic name="t_diag"/>
</functions>
</TR069>
)";

// nftw calls this once per entry and stops the walk when it returns non-zero, so handing back
// remove()'s result ends the cleanup at the first entry that can't be deleted. remove() only
// deletes a directory that is already empty, so the walk must visit contents first.
inline int rm_entry(const char *p, const struct stat *, int, struct FTW *)
{
    return ::remove(p);
}

// The handlers work on process-wide state: g_paths, the object tree, the task list, the event list
// and SEM_INFORM. Each test therefore rebuilds that state over its own directory instead of
// relying on what an earlier test left.
class RpcTest : public ::testing::Test {
protected:
    // A failed ASSERT leaves only the function it stands in, but googletest then skips the test
    // body and still calls TearDown. The paths have to be set before the logger and the tree
    // start, because those calls take no path arguments.
    void SetUp() override
    {
        log_settings.level = 1;
        char tmpl[] = "/tmp/rpct.XXXXXX";
        // mkdtemp overwrites the six X characters in place, so the template has to be a writable
        // array. dir_ is taken from it only after the call has succeeded.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The final argument 1 replaces the value that the previous test of the same process left
        // in the environment.
        setenv("DEVSIM_STATE_DIR", dir_.c_str(), 1);
        setenv("TORVO_DIR", dir_.c_str(), 1);
        // The directory name has 16 characters and the link name adds 7, so the path is 23
        // characters long wherever the build put the real library.
        std::string lib = dir_ + "/dev.so"; // short: the library path field holds 49 characters
        ASSERT_EQ(symlink(TESTDEV_PATH, lib.c_str()), 0);
        std::string xml = kParamXml;
        // The 5 is the length of the placeholder, which occurs once in the template. If it were
        // missing, find() would return npos and replace() would throw.
        xml.replace(xml.find("@LIB@"), 5, lib);
        write(dir_ + "/param.xml", xml);
        copy_text(g_paths.param_conf, (dir_ + "/param.xml").c_str());
        copy_text(g_paths.attri_conf, (dir_ + "/attri.conf").c_str());
        copy_text(g_paths.task_conf, (dir_ + "/tasklist_conf.conf").c_str());
        copy_text(g_paths.fr_conf, (dir_ + "/fr.conf").c_str());
        copy_text(g_paths.dl_conf, (dir_ + "/dl.conf").c_str());
        copy_text(g_paths.log_file, (dir_ + "/cpe.log").c_str());
        log_settings.out_mode = 0; // errors on stderr, next to the test's own output
        ASSERT_EQ(init_logger(), 0);
        load_tree();
        init_task_list();
        init_event_list();
        clear_event_list();
        // The count starts at zero for each test, so the posts a test reads afterwards are those
        // made since this point.
        sem_init(&SEM_INFORM, 0, 0);
        new_document();
    }

    // The output document, the parsed request, both lists and the tree are dropped while the
    // directory they were set up from still exists; the directory goes last.
    void TearDown() override
    {
        session_.out.drop();
        request_.reset();
        init_task_list();
        clear_event_list();
        reset_object_tree();
        // FTW_DEPTH reports a directory after its contents, as rm_entry needs. FTW_PHYS stops the
        // walk from following dev.so, so the link is removed and the library it points to stays.
        nftw(dir_.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
    }

    // Tests also call this in the middle of a test to stand for a restart: the tree is discarded
    // and built again, while the files in dir_ keep whatever the handlers wrote.
    void load_tree()
    {
        reset_object_tree();
        ASSERT_EQ(init_object_tree(), 0);
    }

    // Called by SetUp and again at the start of every run(), so a response never contains elements
    // from an earlier handler call.
    void new_document()
    {
        session_.out.have_soap_head = 0;
        ASSERT_NE(gen_xml_header(session_.out), nullptr);
    }

    // Replaces the whole file with exactly these bytes and adds no newline. It must return void
    // because ASSERT_NE leaves the function with a plain return.
    static void write(const std::string &path, const std::string &text)
    {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }

    // A failed lookup gives "<absent>", which keeps a missing key apart from one stored with an
    // empty value.
    std::string state(const char *key)
    {
        char buf[512] = {};
        if (devsim_get(key, buf, sizeof buf) != 0)
            return "<absent>";
        return buf;
    }

    void set_state(const char *key, const char *value) { ASSERT_EQ(devsim_set(key, value), 0); }

    // The simulated gateway's journal of device actions.
    std::string journal() { return read_file(dir_ + "/journal"); }

    // What the agent logged (with log_settings.out_mode 1 or 2).
    std::string read_log() { return read_file(dir_ + "/cpe.log"); }

    // A file that can't be opened reads as an empty string, so a journal equal to "" also covers
    // the case where no journal was ever created.
    static std::string read_file(const std::string &path)
    {
        std::string out;
        FILE *f = fopen(path.c_str(), "rb");
        if (!f)
            return out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        fclose(f);
        return out;
    }

    // Runs handler on <cwmp:method>body</cwmp:method> and parses what it built.
    int run(int (*handler)(Session &, mxml_node_t *), const std::string &method, const std::string &body)
    {
        new_document();
        // The body is pasted in as raw XML, so callers supply their own elements and must escape
        // any special characters themselves.
        std::string text =
            "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\"><soapenv:Body><cwmp:" +
            method + ">" + body + "</cwmp:" + method + "></soapenv:Body></soapenv:Envelope>";
        // The tree is kept in a member, which leaves the request nodes valid after run() returns;
        // the next call replaces it.
        request_ = xml_parse_opaque(text.c_str());
        EXPECT_TRUE(request_) << text;
        // ASSERT can't be used in a function that returns a value, so the failure is recorded by
        // EXPECT and the function leaves with -99.
        if (!request_)
            return -99;
        // Envelope and Body carry the soapenv prefix, so the method element is the first one under
        // cwmp:. Arguments with the same prefix come later in document order.
        mxml_node_t *m = xml_find_element(request_.get(), request_.get(), "cwmp:", MXML_DESCEND);
        int rc = handler(session_, m);
        // mxmlSaveAllocString returns a malloc'ed string that the caller must free; a null result
        // is kept as empty text.
        char *out = mxmlSaveAllocString(session_.out.xmlroot, MXML_NO_CALLBACK);
        response_text_ = out ? out : "";
        free(out);
        XmlSplice &splice = session_.out.splice;
        if (xml_splice_pending(splice)) { // a list written as text goes in as the framer puts it
            // The buffer holds the text, the announced growth and a terminator: 900 bytes that
            // grow by 100 need 1001. A negative result empties the response, since casting it to
            // size_t would give a huge length.
            std::vector<char> buf(response_text_.size() + xml_splice_growth(splice) + 1);
            memcpy(buf.data(), response_text_.c_str(), response_text_.size() + 1);
            long n = xml_splice_apply(splice, buf.data(), response_text_.size(), buf.size());
            EXPECT_GE(n, 0);
            response_text_.assign(buf.data(), n < 0 ? 0 : static_cast<size_t>(n));
        }
        // The lookups below work on the serialized text parsed again, not on the tree the handler
        // built, so they see what would be sent. The return value is the handler's own and is 0
        // for answered faults too, so tests check fault_code() as well.
        response_ = xml_parse_opaque(response_text_.c_str());
        return rc;
    }

    // Elements of the response whose name is exactly name, in document order.
    std::vector<mxml_node_t *> all(const char *name) const
    {
        // Names are compared in full, prefix included. The returned pointers belong to response_
        // and are no longer valid after the next run().
        std::vector<mxml_node_t *> v;
        for (mxml_node_t *n = response_.get(); n; n = mxmlWalkNext(n, response_.get(), MXML_DESCEND))
            if (mxmlGetType(n) == MXML_ELEMENT && std::string(mxmlGetElement(n)) == name)
                v.push_back(n);
        return v;
    }

    std::vector<std::string> texts(const char *name) const
    {
        std::vector<std::string> v;
        for (mxml_node_t *n : all(name)) {
            const char *t = xml_element_text(n);
            v.push_back(t ? t : "");
        }
        return v;
    }

    std::string text(const char *name) const
    {
        auto v = texts(name);
        return v.empty() ? "<none>" : v[0];
    }

    std::string attr(const char *element, const char *attribute) const
    {
        auto v = all(element);
        if (v.empty())
            return "<none>";
        const char *a = mxmlElementGetAttr(v[0], attribute);
        return a ? a : "<none>";
    }

    // The CWMP fault code of the response, 0 when it is not a fault.
    int fault_code() const
    {
        auto v = all("cwmp:Fault");
        if (v.empty())
            return 0;
        // A Fault element without a FaultCode gives -1, so it can't be mistaken for the 0 of a
        // normal response.
        mxml_node_t *fc = xml_find_below(v[0], "FaultCode");
        return fc ? atoi(xml_element_text(fc)) : -1;
    }

    // Kinds are listed front to back, so tests can check the queue's order as well as its content.
    std::vector<std::string> task_kinds() const
    {
        std::vector<std::string> v;
        for (const cpe_task_node &n : cpe_task_list)
            v.push_back(n.kind);
        return v;
    }

    std::string dir_;
    // Must stay above session_: members are initialised in declaration order, and session_ is
    // constructed from this object.
    AcsAuth auth_;
    Session session_{auth_}; // the session the handlers answer in (no connection)
    XmlTree request_;
    XmlTree response_;
    std::string response_text_;
};

// ParameterNames body of a GetParameterValues request.
inline std::string names_body(const std::vector<std::string> &names)
{
    // The bracketed number is the count of names: two names give xsd:string[2], and an empty
    // vector gives [0] with no string elements.
    std::string b = "<ParameterNames soapenc:arrayType=\"xsd:string[" + std::to_string(names.size()) + "]\">";
    for (const auto &n : names)
        b += "<string>" + n + "</string>";
    return b + "</ParameterNames>";
}

// An empty type makes set_body leave out the xsi:type attribute altogether.
struct SetValue {
    std::string name, type, value;
};

// A negative announce writes the real number of values. Zero or more is written as given, so two
// values with announce 5 produce [5] and a count that disagrees with the list.
inline std::string set_body(const std::vector<SetValue> &values, const std::string &key = "k1", int announce = -1)
{
    int count = announce >= 0 ? announce : static_cast<int>(values.size());
    std::string b = "<ParameterList soapenc:arrayType=\"cwmp:ParameterValueStruct[" + std::to_string(count) + "]\">";
    for (const auto &v : values) {
        b += "<ParameterValueStruct><Name>" + v.name + "</Name><Value";
        if (!v.type.empty())
            b += " xsi:type=\"" + v.type + "\"";
        b += ">" + v.value + "</Value></ParameterValueStruct>";
    }
    return b + "</ParameterList><ParameterKey>" + key + "</ParameterKey>";
}

} // namespace rpctest
