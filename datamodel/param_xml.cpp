// Loading param.xml: the marked stretch of the file is cut out, stripped of
// element content and parsed; init_object_tree then builds the tree from it,
// reads the library list, asks the device for instances and applies attri.conf.
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "datamodel/tree_internal.h"
#include "datamodel/attri_conf.h"
#include "runtime/global_res.h"
#include "runtime/handles.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "runtime/xml_find.h"

namespace {

const char kStartMark[] = "<!--Param.xml";
const char kEndMark[] = "</TR069>";
// A definition file beyond this size is refused rather than read into memory.
constexpr off_t kMaxParamFileSize = 64L * 1024 * 1024;

} // namespace

bool extract_param_stretch(const std::string &file_text, std::string &out)
{
    out.clear();
    size_t start = file_text.find(kStartMark);
    if (start == std::string::npos) {
        LOG(LVL_ERR, LOG_M_TREE, "param.xml has no \"%s\" marker\n", kStartMark);
        return false;
    }
    size_t end = file_text.find(kEndMark, start);
    if (end == std::string::npos) {
        LOG(LVL_ERR, LOG_M_TREE, "param.xml has no \"%s\" after \"%s\"\n", kEndMark, kStartMark);
        return false;
    }
    end += sizeof kEndMark - 1;
    out.reserve(end - start);
    bool in_content = false;
    for (size_t i = start; i < end; i++) {
        char c = file_text[i];
        if (in_content) {
            if (c != '<')
                continue;
            in_content = false;
        }
        out.push_back(c);
        if (c == '>')
            in_content = true;
    }
    return true;
}

// Why the parser refused param.xml goes to the log, where the line saying
// that loading failed is, not to standard error (nowhere for a daemon).
namespace {
void parser_error(const char *message)
{
    LOG(LVL_ERR, LOG_M_TREE, "param.xml: XML parser: %s\n", message ? message : "");
}
} // namespace

XmlTree parse_param_stretch(const std::string &stretch)
{
    // The stretch is a comment followed by the TR069 element: two top-level
    // nodes. Loading both under one container node keeps them in one tree.
    // The container's name holds neither "obj" nor "lib", so it never
    // answers the fragment searches itself.
    XmlTree top(mxmlNewElement(MXML_NO_PARENT, "paramxml"));
    if (!top)
        return XmlTree();
    mxmlSetErrorCallback(parser_error);
    mxml_node_t *loaded = mxmlLoadString(top.get(), stretch.c_str(), MXML_OPAQUE_CALLBACK);
    mxmlSetErrorCallback(nullptr);
    if (!loaded)
        return XmlTree();
    if (!mxmlGetFirstChild(top.get()))
        return XmlTree();
    return top;
}

XmlTree load_param_file(const char *path)
{
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        LOG(LVL_ERR, LOG_M_TREE, "open param.xml file failed\n");
        return XmlTree();
    }
    LOG(LVL_DEBUG, LOG_M_TREE, "open param.xml success\n");
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        LOG(LVL_ERR, LOG_M_TREE, "get parameter xml file size fail!\n");
        return XmlTree();
    }
    if (st.st_size > kMaxParamFileSize) {
        LOG(LVL_ERR, LOG_M_TREE, "param.xml is larger than %ld bytes\n", static_cast<long>(kMaxParamFileSize));
        return XmlTree();
    }
    std::string raw(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < raw.size()) {
        ssize_t n = read(fd.get(), &raw[got], raw.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got < raw.size()) {
        LOG(LVL_DEBUG, LOG_M_TREE, "lose some.%d %d", static_cast<int>(got), static_cast<int>(raw.size()));
        raw.resize(got);
    }
    std::string stretch;
    XmlTree doc;
    if (extract_param_stretch(raw, stretch)) {
        doc = parse_param_stretch(stretch);
        if (!doc)
            LOG(LVL_ERR, LOG_M_TREE, "load string to xml tree fail!\n");
    }
    if (!doc)
        LOG(LVL_ERR, LOG_M_TREE, "load param.xml file failed\n");
    return doc;
}

namespace {

// Applies the persisted attributes to the tree. A record naming no parameter
// (an instance the device no longer has, a model changed by a firmware
// update) is skipped, never a reason to stop start-up: the next write of the
// file drops it.
int apply_attr_records()
{
    attr_forget_stale();
    std::vector<TR_param_attr> records;
    if (read_attr_records(records) != 0) {
        LOG(LVL_ERR, LOG_M_TREE, "Can not read the config file\n");
        return -1;
    }
    for (const TR_param_attr &r : records) {
        // Only a parameter can carry attributes: a record naming an object
        // (partial path) is as unknown as a missing name.
        tr_param *p = param_search_param(r.name);
        if (!p) {
            LOG(LVL_ERR, LOG_M_TREE, "attri.conf names %s, which the tree does not hold: record skipped\n",
                r.name);
            attr_mark_stale(r.name);
            continue;
        }
        p->noti = r.noti;
        copy_text(p->access_list, r.access_list);
    }
    return 0;
}

} // namespace

int init_object_tree()
{
    XmlTree doc = load_param_file(g_paths.param_conf);
    if (!doc)
        return -1;
    mxml_node_t *first = xml_find_element(doc.get(), doc.get(), "obj", MXML_DESCEND);
    if (!first) {
        LOG(LVL_ERR, LOG_M_TREE, "Find OBJ node in the xml tree fail\n");
        return -1;
    }
    if (create_param_tree(&root, first) != 0) {
        LOG(LVL_ERR, LOG_M_TREE, "build object structure failed\n");
        return -1;
    }
    // The root decides every name the agent forms itself (the Inform's
    // parameters, the management settings it reports): an unknown one would
    // leave the agent asking for parameters no tree of it holds.
    if (!tree_root_known(root.name)) {
        LOG(LVL_ERR, LOG_M_TREE, "data model root %s is neither InternetGatewayDevice nor Device\n", root.name);
        return -1;
    }
    if (get_dev_func_name(doc.get()) != 0)
        return -1;
    // One path limit for the whole tree: what cannot be searched is not
    // kept, so no RPC lists a name another cannot address and no attribute
    // record is written that the next start-up cannot read.
    for (tr_obj *top = &root; top; top = top->next)
        prune_long_paths(top);
    doc.reset();
    if (init_multi_obj(&root) != 0) {
        LOG(LVL_ERR, LOG_M_TREE, "init multi object fail!\n");
        return -1;
    }
    if (init_attr() != 0) {
        LOG(LVL_ERR, LOG_M_TREE, "initial attr_conf file failed\n");
        return -1;
    }
    return apply_attr_records();
}
