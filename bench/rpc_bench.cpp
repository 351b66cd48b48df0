// Parameter RPC benchmark on the sample model served by the simulated gateway.
//   rpc_bench <conf-dir> gpv [rounds]  time per parameter of a GetParameterValues
//                                      of every readable parameter, against the
//                                      floor: open the library, look the function
//                                      up, call it, close it, once per parameter
//   rpc_bench <conf-dir> spv           one SetParameterValues of ten values (run
//                                      under callgrind by bench/rpc_bench.py)
// <conf-dir> is made by tools/make-confdir.sh; DEVSIM_STATE_DIR and TORVO_DIR
// should point at scratch directories.
#include <algorithm>
#include <chrono>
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

// The floor: what every value costs at the least, given that the library is
// opened, searched, called and closed for each value.
__attribute__((noinline)) double floor_once(const std::vector<Readable> &params)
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

__attribute__((noinline)) int run_gpv(mxml_node_t *method)
{
    return process_get_param_val(method);
}

double gpv_once(mxml_node_t *method, int expect)
{
    gen_xml_header();
    auto t0 = std::chrono::steady_clock::now();
    int rc = run_gpv(method);
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rc != 0 || param_num != expect) {
        fprintf(stderr, "GetParameterValues failed: rc %d, %d values of %d\n", rc, param_num, expect);
        exit(5);
    }
    mxmlDelete(xmlroot);
    xmlroot = nullptr;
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
    return process_set_param_val(method);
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
    copy_text(param_conf_path, (dir + "param.xml").c_str());
    copy_text(attri_conf_path, (dir + "attri.conf").c_str());
    copy_text(task_conf_path, (dir + "tasklist_conf.conf").c_str());
    copy_text(log_file_path, (dir + "bench.log").c_str());
    def_level = 1;
    log_out_mode = 1;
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
            // One of each, for callgrind's toggles on floor_once and run_gpv.
            floor_once(params);
            gpv_once(method_of(req), n);
            printf("readable parameters: %d\n", n);
            return 0;
        }
        int rounds = argc > 3 ? atoi(argv[3]) : 30;
        std::vector<double> f, g;
        floor_once(params); // warm the page cache and the loader
        gpv_once(method_of(req), n);
        for (int i = 0; i < rounds; i++) { // interleaved, so that load on the host hits both alike
            f.push_back(floor_once(params));
            g.push_back(gpv_once(method_of(req), n));
        }
        double fmin = least(f) / n * 1e6, gmin = least(g) / n * 1e6;
        double fmed = median(f) / n * 1e6, gmed = median(g) / n * 1e6;
        printf("readable parameters: %d, %d rounds\n", n, rounds);
        printf("floor (dlopen+dlsym+call+dlclose) per parameter: best %.2f us, median %.2f us\n", fmin, fmed);
        printf("GetParameterValues per parameter:                 best %.2f us, median %.2f us\n", gmin, gmed);
        printf("ratio (best): %.3f   ratio (median): %.3f\n", gmin / fmin, gmed / fmed);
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
        gen_xml_header();
        int rc = run_spv(method_of(req));
        char *out = mxmlSaveAllocString(xmlroot, MXML_NO_CALLBACK);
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
