// Parameter RPC benchmark.
//   rpc_bench <conf-dir> gpv [rounds]  time per value of a GetParameterValues of
//                                      every readable parameter, run as the
//                                      dispatcher runs it (one unit of work),
//                                      against the floor: one dlopen and one
//                                      dlsym per RPC and one direct call per
//                                      value (to the value's own function); also the device binding alone
//                                      (the same calls through call_dev_func
//                                      in one unit) and the old binding (open,
//                                      look up, call, close per value)
//   rpc_bench <conf-dir> gpv-count     one of each, for callgrind (toggles on
//                                      floor_unit, run_binding, run_gpv)
//   rpc_bench <conf-dir> spv           one SetParameterValues of ten values (run
//                                      under callgrind by bench/rpc_bench.py)
// <conf-dir> holds a param.xml naming its device library (bench/rpc_bench.py
// makes them); DEVSIM_STATE_DIR and TORVO_DIR should point at scratch
// directories.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <vector>

#include "datamodel/TRF_param.h"
#include "datamodel/dev_func.h"
#include "rpc/get_param_val.h"
#include "rpc/set_param_val.h"
#include "runtime/global_res.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "runtime/xml_find.h"
#include "transport/session.h"
#include "soap/soapgen.h"

namespace {

struct Readable {
    tr_param *param;
    std::string name;
};

void collect(tr_obj *obj, const std::string &prefix, std::vector<Readable> &out)
{
    for (; obj; obj = obj->next) {
        if (obj->name[0] == '0')
            continue;
        std::string path = prefix + obj->name + ".";
        for (tr_param *p = obj->params; p; p = p->next)
            if (p->rw != 1)
                out.push_back({p, path + p->name});
        collect(obj->child, path, out);
    }
}

// The old binding, for comparison: the library opened, searched, called and
// closed for each value.
__attribute__((noinline)) double per_value_open(const std::vector<Readable> &params)
{
    auto t0 = std::chrono::steady_clock::now();
    for (const Readable &r : params) {
        void *h = dlopen(dev_lib_path, RTLD_LAZY);
        if (!h)
            exit(3);
        auto fn = reinterpret_cast<devlib_call_fn>(dlsym(h, r.param->dev_func));
        if (!fn)
            exit(4);
        char area[DEVLIB_VALUE_SIZE] = {};
        fn(DEVLIB_OP_GET, area, r.param->parent->locate);
        dlclose(h);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Where each value's function lies relative to the first one's: fixed for a
// given library file, so the floor reaches every function with one dlsym.
std::vector<ptrdiff_t> function_offsets(const std::vector<Readable> &params)
{
    void *h = dlopen(dev_lib_path, RTLD_LAZY);
    if (!h)
        exit(3);
    auto base = reinterpret_cast<char *>(dlsym(h, params.front().param->dev_func));
    std::vector<ptrdiff_t> out;
    for (const Readable &r : params) {
        auto f = reinterpret_cast<char *>(dlsym(h, r.param->dev_func));
        if (!base || !f)
            exit(4);
        out.push_back(f - base);
    }
    dlclose(h);
    return out;
}

// The floor: one dlopen and one dlsym for the RPC, then one direct call per
// value to that value's own function (reached by its offset from the one
// looked up, so no per-value lookup is paid).
__attribute__((noinline)) double floor_unit(const std::vector<Readable> &params, const std::vector<ptrdiff_t> &offsets)
{
    auto t0 = std::chrono::steady_clock::now();
    void *h = dlopen(dev_lib_path, RTLD_LAZY);
    if (!h)
        exit(3);
    auto base = reinterpret_cast<char *>(dlsym(h, params.front().param->dev_func));
    if (!base)
        exit(4);
    for (size_t i = 0; i < params.size(); ++i) {
        char area[DEVLIB_VALUE_SIZE] = {};
        reinterpret_cast<devlib_call_fn>(base + offsets[i])(DEVLIB_OP_GET, area, params[i].param->parent->locate);
    }
    dlclose(h);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The agent's device binding alone: every value through call_dev_func in one
// unit of work (one load, one lookup per function name).
__attribute__((noinline)) double run_binding(const std::vector<Readable> &params)
{
    auto t0 = std::chrono::steady_clock::now();
    {
        DevLibScope unit;
        for (const Readable &r : params) {
            char area[DEVLIB_VALUE_SIZE] = {};
            if (call_dev_func(r.param->dev_func, DEVLIB_OP_GET, area, r.param->parent->locate) != 0)
                exit(6);
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

XmlTree request_of(const std::string &body)
{
    std::string text = "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\"><s:Body>" +
                       body + "</s:Body></s:Envelope>";
    return xml_parse_opaque(text.c_str());
}

mxml_node_t *method_of(const XmlTree &doc)
{
    return xml_find_element(doc.get(), doc.get(), "cwmp:", MXML_DESCEND);
}

// The session the RPCs answer in (no connection: nothing is sent).
Session &bench_session()
{
    static AcsAuth auth;
    static Session s(auth);
    return s;
}

// As the dispatcher runs it: one unit of work around the RPC.
__attribute__((noinline)) int run_gpv(mxml_node_t *method)
{
    DevLibScope unit;
    return process_get_param_val(bench_session(), method);
}

// The number of structs the answer's ParameterList announces, or -1.
int answered_count(const SoapOut &out)
{
    mxml_node_t *list = out.xmlroot ? xml_find_element(out.xmlroot, out.xmlroot, "ParameterList", MXML_DESCEND)
                                    : nullptr;
    const char *type = list ? mxmlElementGetAttr(list, "SOAP-ENC:arrayType") : nullptr;
    const char *open = type ? strchr(type, '[') : nullptr;
    return open ? atoi(open + 1) : -1;
}

double gpv_once(mxml_node_t *method, int expect)
{
    Session &s = bench_session();
    gen_xml_header(s.out);
    auto t0 = std::chrono::steady_clock::now();
    int rc = run_gpv(method);
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    int got = answered_count(s.out);
    if (rc != 0 || got != expect) {
        fprintf(stderr, "GetParameterValues failed: rc %d, %d values of %d\n", rc, got, expect);
        exit(5);
    }
    s.out.drop();
    return t;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double least(const std::vector<double> &v)
{
    return *std::min_element(v.begin(), v.end());
}

// Kept out of line so that callgrind can count it by name.
__attribute__((noinline)) int run_spv(mxml_node_t *method)
{
    DevLibScope unit;
    return process_set_param_val(bench_session(), method);
}

// The same ten writes as bare device calls: the floor of the SetParameterValues.
__attribute__((noinline)) int run_floor10(const char *const (*values)[3], int n)
{
    int failures = 0;
    for (int i = 0; i < n; i++) {
        std::string name = std::string("InternetGatewayDevice.") + values[i][0];
        tr_param *p = param_search_param(name.c_str());
        void *h = p ? dlopen(dev_lib_path, RTLD_LAZY) : nullptr;
        auto fn = h ? reinterpret_cast<devlib_call_fn>(dlsym(h, p->dev_func)) : nullptr;
        if (!fn) {
            failures++;
        } else if (p->type == 's' || p->type == 'd') {
            failures += fn(DEVLIB_OP_SET, const_cast<char *>(values[i][2]), p->parent->locate) != 0;
        } else {
            uint32_t v = 0;
            parse_set_value(p->type, values[i][2], &v);
            failures += fn(DEVLIB_OP_SET, &v, p->parent->locate) != 0;
        }
        if (h)
            dlclose(h);
    }
    return failures;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s <conf-dir> gpv [rounds] | spv\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    if (dir.back() != '/')
        dir += '/';
    copy_text(g_paths.param_conf, (dir + "param.xml").c_str());
    copy_text(g_paths.attri_conf, (dir + "attri.conf").c_str());
    copy_text(g_paths.task_conf, (dir + "tasklist_conf.conf").c_str());
    copy_text(g_paths.log_file, (dir + "bench.log").c_str());
    log_settings.level = 1;
    log_settings.out_mode = 1;
    if (init_logger() != 0 || init_object_tree() != 0) {
        fprintf(stderr, "cannot load %sparam.xml\n", dir.c_str());
        return 1;
    }

    if (strcmp(argv[2], "gpv") == 0 || strcmp(argv[2], "gpv-count") == 0) {
        std::vector<Readable> params;
        collect(&root, "", params);
        int n = static_cast<int>(params.size());
        XmlTree req = request_of("<cwmp:GetParameterValues><ParameterNames><string>InternetGatewayDevice."
                                 "</string></ParameterNames></cwmp:GetParameterValues>");
        if (strcmp(argv[2], "gpv-count") == 0) {
            // One of each, for callgrind's toggles.
            std::vector<ptrdiff_t> offsets = function_offsets(params);
            floor_unit(params, offsets);
            run_binding(params);
            gpv_once(method_of(req), n);
            printf("readable parameters: %d\n", n);
            return 0;
        }
        int rounds = argc > 3 ? atoi(argv[3]) : 30;
        if (rounds < 1)
            rounds = 1;
        std::vector<double> f, b, g, old;
        std::vector<ptrdiff_t> offsets = function_offsets(params);
        floor_unit(params, offsets); // warm the page cache and the loader
        run_binding(params);
        gpv_once(method_of(req), n);
        for (int i = 0; i < rounds; i++) { // interleaved, so that load on the host hits all alike
            f.push_back(floor_unit(params, offsets));
            b.push_back(run_binding(params));
            g.push_back(gpv_once(method_of(req), n));
        }
        for (int i = 0; i < (rounds + 9) / 10; i++) // slow: fewer rounds
            old.push_back(per_value_open(params));
        auto us = [n](double s) { return s / n * 1e6; };
        printf("readable parameters: %d, %d rounds; per value, best / median:\n", n, rounds);
        printf("  floor (1 dlopen + 1 dlsym per RPC, 1 direct call per value): %8.3f / %8.3f us\n",
               us(least(f)), us(median(f)));
        printf("  device binding in one unit (call_dev_func per value):        %8.3f / %8.3f us  (%.2fx floor)\n",
               us(least(b)), us(median(b)), least(b) / least(f));
        printf("  GetParameterValues in one unit (whole RPC):                  %8.3f / %8.3f us  (%.2fx floor)\n",
               us(least(g)), us(median(g)), least(g) / least(f));
        printf("  old binding (open, look up, call, close per value):          %8.3f / %8.3f us\n",
               us(least(old)), us(median(old)));
        return 0;
    }
    if (strcmp(argv[2], "spv") == 0) {
        static const char *const values[][3] = {
            {"ManagementServer.PeriodicInformInterval", "xsd:unsignedInt", "3600"},
            {"ManagementServer.UpgradesManaged", "xsd:boolean", "true"},
            {"ManagementServer.PeriodicInformTime", "xsd:dateTime", "2030-01-01T00:00:00"},
            {"ManagementServer.STUNMaximumKeepAlivePeriod", "xsd:int", "-1"},
            {"DeviceInfo.ProvisioningCode", "xsd:string", "BENCH"},
            {"Time.Enable", "xsd:boolean", "0"},
            {"IPPingDiagnostics.Host", "xsd:string", "192.0.2.1"},
            {"IPPingDiagnostics.NumberOfRepetitions", "xsd:unsignedInt", "3"},
            {"IPPingDiagnostics.Timeout", "xsd:unsignedInt", "500"},
            {"Layer3Forwarding.Forwarding.1.ForwardingMetric", "xsd:int", "5"},
        };
        std::string body = "<cwmp:SetParameterValues><ParameterList "
                           "SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[10]\">";
        for (auto &v : values)
            body += std::string("<ParameterValueStruct><Name>InternetGatewayDevice.") + v[0] +
                    "</Name><Value xsi:type=\"" + v[1] + "\">" + v[2] + "</Value></ParameterValueStruct>";
        body += "</ParameterList><ParameterKey>bench</ParameterKey></cwmp:SetParameterValues>";
        XmlTree req = request_of(body);
        // The bare calls run first, so that the agent's request does not
        // profit from values already stored.
        bool floor_ok = run_floor10(values, 10) == 0;
        gen_xml_header(bench_session().out);
        int rc = run_spv(method_of(req));
        char *out = mxmlSaveAllocString(bench_session().out.xmlroot, MXML_NO_CALLBACK);
        bool ok = rc == 0 && out && strstr(out, "<Status>0</Status>");
        if (!ok)
            fprintf(stderr, "SetParameterValues did not succeed: %s\n", out ? out : "(nothing)");
        free(out);
        if (!floor_ok) {
            fprintf(stderr, "bare device calls failed\n");
            ok = false;
        }
        return ok ? 0 : 1;
    }
    fprintf(stderr, "unknown mode %s\n", argv[2]);
    return 2;
}
