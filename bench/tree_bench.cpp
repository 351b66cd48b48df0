// Parameter tree benchmark: time to build the tree from param.xml, the
// resident memory it takes, and param_search time per lookup, for the sample
// gateway model and a generated model of about 5,000 parameters with nested
// instances. Each model is measured in its own child process so that the
// memory figures of one do not include the other.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "datamodel/TRF_param.h"
#include "runtime/global_res.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace {

using Clock = std::chrono::steady_clock;

// The field is given with its colon, since the number is read from one character past the match:
// "VmRSS:" followed by a tab and "5120 kB" gives 5120, strtol skipping the padding and stopping at
// the unit. A field that is absent gives -1.
long status_kb(const char *field)
{
    std::ifstream f("/proc/self/status");
    std::string line;
    size_t n = strlen(field);
    while (std::getline(f, line))
        if (line.compare(0, n, field) == 0)
            return strtol(line.c_str() + n + 1, nullptr, 10);
    return -1;
}

// Siblings are walked by the loop and children by recursion, so each path is built from its
// parent's prefix, as in InternetGatewayDevice.Plain0.Value0. An object named 0 is skipped with
// its whole subtree and counts neither as an object nor through its parameters.
void collect_paths(tr_obj *o, const std::string &prefix, std::vector<std::string> &params, size_t &objects)
{
    for (; o; o = o->next) {
        if (strcmp(o->name, "0") == 0)
            continue;
        std::string path = prefix + o->name + ".";
        objects++;
        for (tr_param *p = o->params; p; p = p->next)
            params.push_back(path + p->name);
        collect_paths(o->child, path, params, objects);
    }
}

// The plain objects give 17 x 30 = 510 parameters. If the instance functions report as many
// instances as max allows, Table adds 25 x 20 = 500 and Sub 25 x 10 x 16 = 4000, 5010 in all.
// Changing a loop bound here changes the size of the model measured.
std::string generated_model(const std::string &lib)
{
    std::ostringstream x;
    // The function name leaves out the object, so all 17 Plain objects share f_Value0 to
    // f_Value29.
    auto param = [&](const std::string &name, int i) {
        x << "<param name=\"" << name << i << "\" type=\"string\" rw=\"2\" dev_func=\"f_" << name << i
          << "\"/>";
    };
    x << "<!--Param.xml generated benchmark model-->\n<TR069><model><obj name=\"InternetGatewayDevice\" rw=\"0\">";
    for (int o = 0; o < 17; o++) {
        x << "<obj name=\"Plain" << o << "\" rw=\"0\">";
        for (int i = 0; i < 30; i++)
            param("Value", i);
        x << "</obj>";
    }
    x << "<obj name=\"Table\" rw=\"2\" max=\"25\" obj_dev_func=\"add\" obj_instance_func=\"bench_inst_table\">"
         "<obj name=\"0\" rw=\"1\">";
    for (int i = 0; i < 20; i++)
        param("Column", i);
    x << "<obj name=\"Sub\" rw=\"2\" max=\"10\" obj_dev_func=\"add\" obj_instance_func=\"bench_inst_sub\">"
         "<obj name=\"0\" rw=\"1\">";
    for (int i = 0; i < 16; i++)
        param("Leaf", i);
    x << "</obj></obj></obj></obj></obj></model><functions><lib name=\"" << lib << "\"/></functions></TR069>\n";
    return x.str();
}

// Works on the process-wide paths and tree, and its memory figures need a process that has not
// built a tree yet. Returns 0 only when every lookup succeeds.
int measure(const char *label, const std::string &dir)
{
    copy_text(g_paths.param_conf, (dir + "/param.xml").c_str());
    copy_text(g_paths.attri_conf, (dir + "/attri.conf").c_str());
    log_settings.level = 0; // nothing is logged while measuring

    long rss_before = status_kb("VmRSS:");
    auto t0 = Clock::now();
    if (init_object_tree() != 0) {
        fprintf(stderr, "%s: init_object_tree failed\n", label);
        return 1;
    }
    double first_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    long rss_after = status_kb("VmRSS:");
    // Both memory figures are taken before the path list and the rebuilds, which would otherwise
    // add to them.
    long hwm = status_kb("VmHWM:");

    std::vector<std::string> paths;
    size_t objects = 0;
    collect_paths(&root, "", paths, objects);

    const int rebuilds = 20;
    // The averaged time covers the reset as well as the build; the first build is reported apart.
    t0 = Clock::now();
    for (int i = 0; i < rebuilds; i++) {
        reset_object_tree();
        if (init_object_tree() != 0)
            return 1;
    }
    double build_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / rebuilds;

    size_t lookups = 0;
    size_t found = 0;
    t0 = Clock::now();
    // Whole passes over the paths are made, so the count can overshoot: 5010 paths take 80 passes,
    // 400800 lookups. The average divides by the real count.
    while (lookups < 400000) {
        for (const std::string &p : paths) {
            found += param_search(p.c_str()) != nullptr;
            lookups++;
        }
    }
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(lookups);
    size_t total_len = 0;
    for (const std::string &p : paths)
        total_len += p.size();

    printf("%-10s parameters %5zu  objects %4zu  build %8.2f ms (first %8.2f ms)  "
           "VmRSS +%6ld kB (%ld -> %ld)  VmHWM %6ld kB  param_search %7.0f ns/lookup (mean path %zu chars, %s)\n",
           label, paths.size(), objects, build_ms, first_ms, rss_after - rss_before, rss_before, rss_after, hwm, ns,
           total_len / (paths.empty() ? 1 : paths.size()), found == lookups ? "all found" : "MISSES");
    return found == lookups ? 0 : 1;
}

int run_child(const char *label, const std::string &dir)
{
    // Output still buffered at the fork would be printed by both processes.
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0)
        return 1;
    if (pid == 0) {
        int r = measure(label, dir);
        // _exit does not flush stdio, so the result line must be pushed out first.
        fflush(stdout);
        _exit(r);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and counts as a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

int main()
{
    char tmpl[] = "/tmp/treebenchXXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    std::string dir = tmpl;
    // Set before the forks, so that both children inherit the scratch directories.
    setenv("DEVSIM_STATE_DIR", (dir + "/devsim").c_str(), 1);
    setenv("TORVO_DIR", (dir + "/torvo").c_str(), 1);

    std::string sample = dir + "/sample";
    std::string cmd = std::string(TREE_BENCH_SOURCE_DIR) + "/tools/make-confdir.sh '" + sample + "' '" +
                      TREE_BENCH_DEVSIM + "' >/dev/null";
    int rc = system(cmd.c_str()) == 0 ? 0 : 1;
    if (rc == 0)
        rc |= run_child("sample", sample);

    std::string gen = dir + "/generated";
    std::string lib = dir + "/dev.so";
    if (system(("mkdir -p '" + gen + "'").c_str()) != 0 || symlink(TREE_BENCH_DEV, lib.c_str()) != 0)
        rc = 1;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // child reads it.
    std::ofstream(gen + "/param.xml") << generated_model(lib);
    rc |= run_child("generated", gen);

    if (system(("rm -rf '" + dir + "'").c_str()) != 0)
        rc = 1;
    return rc;
}
