// Building the in-memory parameter tree from the parsed param.xml: objects,
// parameters, instance vectors and the device function name table.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "datamodel/tree_internal.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "runtime/xml_find.h"

// Static storage, not a heap record, so it must not be freed itself. reset_object_tree releases
// what hangs from it and then zeroes it.
tr_obj root;

DeviceFuncs dev_funcs;
CertPaths cert_paths;

namespace {

struct FuncEntry {
    const char *element;
    char *field;
    size_t size = DEV_FUNC_NAME_SIZE; // of field, NUL included
};

// Maps an element of the library list to the buffer its name attribute is copied into. Rows
// without a size get DEV_FUNC_NAME_SIZE, so a buffer of another size must state its own. An
// element without a row makes get_dev_func_name fail, and reset_object_tree clears the buffers
// through this same table.
const FuncEntry func_table[] = {
    {"lib", dev_lib_path},
    {"install", dev_funcs.install},
    {"manu", dev_funcs.manufacturer},
    {"oui", dev_funcs.oui},
    {"class", dev_funcs.product_class},
    {"serial", dev_funcs.serial},
    {"paramkey", dev_funcs.param_key},
    {"upfig", dev_funcs.upload_config},
    {"uplog", dev_funcs.upload_log},
    {"downsys", dev_funcs.flash_size},
    {"downkil", dev_funcs.kill_apps},
    {"downpar", dev_funcs.parse_image},
    {"taskwst", dev_funcs.write_config},
    {"taskweb", dev_funcs.write_web},
    {"taskfla", dev_funcs.write_firmware},
    {"taskreb", dev_funcs.reboot},
    {"ca_cert", cert_paths.ca_cert, CERT_PATH_SIZE},
    {"cl_cert", cert_paths.client_cert, CERT_PATH_SIZE},
    {"cl_key", cert_paths.client_key, CERT_PATH_SIZE},
    {"wandev", dev_funcs.wan},
    {"trcmd", dev_funcs.sys_cmd},
    {"factory_reset", dev_funcs.factory_reset},
    {"diagnostic", dev_funcs.diagnostic},
};

// Decimal attribute value into out. Text that is not a whole decimal number
// in int32 range is refused instead of silently read as 0.
bool parse_decimal(const char *text, int32_t &out)
{
    if (!text || !*text)
        return false;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number look out of range.
    errno = 0;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    // Text such as "12x" stops before its end and is refused. The int32 limits matter where long
    // has 64 bits: 3000000000 converts without an error but would not fit in out. On refusal out
    // keeps its old value.
    if (errno != 0 || end == text || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
        return false;
    out = static_cast<int32_t>(v);
    return true;
}

bool is_element(mxml_node_t *n, const char *name)
{
    const char *e = mxmlGetElement(n);
    return e && strcmp(e, name) == 0;
}

// Builds locate from the parent: instance and template names add their
// number in the first free slot (a template's 0 changes nothing).
void set_locate(tr_obj *obj)
{
    if (!obj->parent) {
        memset(obj->locate, 0, sizeof obj->locate);
        LOG(LVL_DEBUG, LOG_M_TREE, "object name is :%s\n", obj->name);
        return;
    }
    // The parent's numbers must already be final, which holds because build_object fills an object
    // before it reads the children.
    memcpy(obj->locate, obj->parent->locate, sizeof obj->locate);
    // A name starting with a capital letter is a plain object name and adds no number, so the
    // object shares its parent's locate.
    if (obj->name[0] >= 'A' && obj->name[0] <= 'Z')
        return;
    // With a parent locate of 1, 0, ... the name "2" gives 1, 2, ..., so the numbers stand in path
    // order from the top.
    for (int i = 0; i < TR_LOCATE_SIZE; i++) {
        if (obj->locate[i] == 0) {
            obj->locate[i] = atoi(obj->name);
            break;
        }
    }
}

// Parameters keep the head first and every later one directly after it.
void link_param(tr_obj *obj, tr_param *p)
{
    // Inserting after the head needs no walk to the end, but the list does not keep file order: a,
    // b, c, d ends up as a, d, c, b.
    if (!obj->params) {
        obj->params = p;
        return;
    }
    p->next = obj->params->next;
    obj->params->next = p;
}

} // namespace

tr_obj *tr_alloc_obj()
{
    // The zero fill matters: new records start with null links, empty names and a zero locate, and
    // the linking code relies on that. The memory comes from calloc, so it has to be released with
    // free.
    return static_cast<tr_obj *>(calloc(1, sizeof(tr_obj)));
}

tr_param *tr_alloc_param()
{
    return static_cast<tr_param *>(calloc(1, sizeof(tr_param)));
}

// obj->parent must be set before the call, because set_locate reads it. rw and name are required,
// while max and the two function names may be absent and then stay 0 or empty. The first fault
// returns at once and leaves the later fields unfilled.
int populateTRFObject(tr_obj *obj, mxml_node_t *element)
{
    const char *v = xml_get_attr(element, "max");
    obj->max = 0;
    if (v && !parse_decimal(v, obj->max)) {
        LOG(LVL_ERR, LOG_M_TREE, "Object attribute max is not a decimal number: %s\n", v);
        return -1;
    }
    v = xml_get_attr(element, "rw");
    if (!v) {
        LOG(LVL_ERR, LOG_M_TREE, "parameter config file doesn't have writable content!\n");
        return -1;
    }
    if (!parse_decimal(v, obj->rw)) {
        LOG(LVL_ERR, LOG_M_TREE, "Object attribute rw is not a decimal number: %s\n", v);
        return -1;
    }
    v = xml_get_attr(element, "name");
    if (!v) {
        LOG(LVL_ERR, LOG_M_TREE, "parameter configfile lose object name!\n");
        return -1;
    }
    if (!copy_text(obj->name, v)) {
        LOG(LVL_ERR, LOG_M_TREE, "Object name length must <= %d object name %s!\n",
            TR_OBJ_NAME_SIZE - 1, v);
        return -1;
    }
    set_locate(obj);
    v = xml_get_attr(element, "obj_dev_func");
    if (v && !copy_text(obj->obj_dev_func, v)) {
        LOG(LVL_ERR, LOG_M_TREE, "Add Object dev func name length must <= %d object name %s!\n",
            TR_OBJ_FUNC_SIZE - 1, obj->name);
        return -1;
    }
    v = xml_get_attr(element, "obj_instance_func");
    if (v && !copy_text(obj->obj_instance_func, v)) {
        LOG(LVL_ERR, LOG_M_TREE, "Get Object dev func name length must <= %d object name %s!\n",
            TR_OBJ_FUNC_SIZE - 1, obj->name);
        return -1;
    }
    return 0;
}

int populateTRFparam(tr_param *param, mxml_node_t *element)
{
    // Defaults for what the element may omit. noti and noti_rw can be replaced by attributes
    // below, and apply_attr_records may later overwrite the access list and noti with persisted
    // values.
    copy_text(param->access_list, "Subscriber");
    param->noti = 0;
    param->noti_rw = 1;
    const char *v = xml_get_attr(element, "name");
    if (!v) {
        LOG(LVL_ERR, LOG_M_TREE, "paramter configfile lose parameter name!\n");
        return -1;
    }
    if (!copy_text(param->name, v)) {
        LOG(LVL_ERR, LOG_M_TREE, "Parameter name length must <= %d parameter name %s!\n",
            TR_PARAM_NAME_SIZE - 1, v);
        return -1;
    }
    v = xml_get_attr(element, "type");
    if (!v || !*v) {
        LOG(LVL_ERR, LOG_M_TREE, "paramter configfile lose parameter type!\n");
        return -1;
    }
    // Only the first character is kept, so "s" and "string" give the same type.
    param->type = v[0];
    v = xml_get_attr(element, "rw");
    if (!v) {
        LOG(LVL_ERR, LOG_M_TREE, "paramter configfile lose parameter writable!\n");
        return -1;
    }
    if (!parse_decimal(v, param->rw)) {
        LOG(LVL_ERR, LOG_M_TREE, "Parameter attribute rw is not a decimal number: %s\n", v);
        return -1;
    }
    v = xml_get_attr(element, "dev_func");
    if (!v) {
        LOG(LVL_ERR, LOG_M_TREE, "paramter configfile lose parameter dev_func!\n");
        return -1;
    }
    if (!copy_text(param->dev_func, v)) {
        LOG(LVL_ERR, LOG_M_TREE, "Param dev_funv name length must <= %d parameter name %s!\n",
            TR_PARAM_FUNC_SIZE - 1, param->name);
        return -1;
    }
    v = xml_get_attr(element, "noti");
    if (v && !parse_decimal(v, param->noti)) {
        LOG(LVL_ERR, LOG_M_TREE, "Parameter attribute noti is not a decimal number: %s\n", v);
        return -1;
    }
    v = xml_get_attr(element, "noti_rw");
    if (v && !parse_decimal(v, param->noti_rw)) {
        LOG(LVL_ERR, LOG_M_TREE, "Parameter attribute noti_rw is not a decimal number: %s\n", v);
        return -1;
    }
    return 0;
}

namespace {

// Objects nested deeper than this cannot be addressed by a path shorter than
// 256 characters; refusing them keeps a damaged file from exhausting the stack.
constexpr int kMaxDepth = 64;

int build_level(tr_obj *obj, mxml_node_t *element, int depth);

// Fills one object from its element and reads its children.
int build_object(tr_obj *obj, mxml_node_t *element, int depth)
{
    // A fault is remembered rather than returned, so one run logs the faults of the whole subtree.
    // Only a failed allocation or too deep nesting stops the reading of this object early.
    int result = 0;
    if (populateTRFObject(obj, element) != 0) {
        const char *name = xml_get_attr(element, "name");
        LOG(LVL_ERR, LOG_M_TREE, "Populate TRF object fault! (param.xml element <obj name=\"%s\">)\n",
            name ? name : "");
        result = -1;
    }
    for (mxml_node_t *c = xml_first_child_element(element); c; c = xml_next_element(c)) {
        if (is_element(c, "param")) {
            tr_param *p = tr_alloc_param();
            if (!p) {
                LOG(LVL_ERR, LOG_M_TREE, "malloc parameter memory failed!\n");
                return -1;
            }
            // The parameter is linked before it is filled, so one that fails to populate still
            // belongs to the tree and is released with it.
            p->parent = obj;
            link_param(obj, p);
            if (populateTRFparam(p, c) != 0) {
                const char *name = xml_get_attr(c, "name");
                LOG(LVL_ERR, LOG_M_TREE,
                    "Populate TRF parameter fault! (param.xml element <param name=\"%s\"> in object %s)\n",
                    name ? name : "", obj->name);
                result = -1;
            }
        } else if (is_element(c, "obj")) {
            // The first child object reads every element after it at this
            // level as an object (through its next chain), so the loop ends.
            if (depth + 1 > kMaxDepth) {
                LOG(LVL_ERR, LOG_M_TREE, "Objects are nested deeper than %d levels below %s\n", kMaxDepth, obj->name);
                return -1;
            }
            tr_obj *child = tr_alloc_obj();
            if (!child) {
                LOG(LVL_ERR, LOG_M_TREE, "malloc object child memory failed\n");
                return -1;
            }
            child->parent = obj;
            obj->child = child;
            if (build_level(child, c, depth + 1) != 0) {
                LOG(LVL_ERR, LOG_M_TREE, "create parameter tree fail!\n");
                result = -1;
            }
            break;
        } else {
            // Any other element also ends the loop, and what follows it in this object is not
            // read. Parameters therefore have to come before the first child object.
            break;
        }
    }
    return result;
}

// One object and every element after it at its level, each read as an
// object and linked through next; a failing object fails the result but the
// rest are still read (and their faults logged). Siblings are walked in a
// loop, so a wide level costs no stack.
int build_level(tr_obj *obj, mxml_node_t *element, int depth)
{
    int result = build_object(obj, element, depth);
    for (mxml_node_t *sibling = xml_next_element(element); sibling; sibling = xml_next_element(sibling)) {
        tr_obj *next = tr_alloc_obj();
        if (!next) {
            LOG(LVL_ERR, LOG_M_TREE, "malloc object next layer memory failed\n");
            return -1;
        }
        // Siblings share the parent, which is null for those of the root. It has to be set before
        // build_object, which derives locate from it.
        next->parent = obj->parent;
        obj->next = next;
        // Moving on to the new record appends the next sibling behind it, so objects keep their
        // file order, unlike parameters.
        obj = next;
        if (build_object(obj, sibling, depth) != 0) {
            LOG(LVL_ERR, LOG_M_TREE, "create parameter tree fail!\n");
            result = -1;
        }
    }
    return result;
}

} // namespace

int create_param_tree(tr_obj *obj, mxml_node_t *element)
{
    // Elements after this one at the same level become siblings of obj, reached through obj->next.
    // On -1 the part already built stays linked to obj, and nothing is freed here.
    return build_level(obj, element, 0);
}

int get_attr_value(mxml_node_t *element, char *buffer, size_t size)
{
    const char *v = xml_get_attr(element, "name");
    if (!v) {
        LOG(LVL_ERR, LOG_M_TREE, "Find Name node in the xml tree fail\n");
        return -1;
    }
    // The terminator needs one byte: with a size of 8, a name of 7 characters is accepted and one
    // of 8 is refused. A refused name leaves the buffer as it was.
    if (strlen(v) >= size) {
        LOG(LVL_ERR, LOG_M_TREE, "Input func name characters number must < %zu\n", size);
        LOG(LVL_ERR, LOG_M_TREE, "param.xml: the name of <%s> is longer than %zu characters\n",
            mxmlGetElement(element), size - 1);
        return -1;
    }
    copy_text(buffer, size, v);
    LOG(LVL_DEBUG, LOG_M_TREE, "Globe argument dev func name is %s\n", buffer);
    return 0;
}

int get_dev_func_name(mxml_node_t *doc)
{
    mxml_node_t *lib = xml_find_element(doc, doc, "lib", MXML_DESCEND);
    if (!lib) {
        LOG(LVL_ERR, LOG_M_TREE, "Find Lib node in the xml tree fail\n");
        return -1;
    }
    // The first lib element is itself an entry, and the rest of the list is whatever follows it at
    // its level. Unlike the object build, this stops at the first fault, and fields already filled
    // keep their values. A repeated element overwrites the earlier one.
    for (mxml_node_t *e = lib; e; e = xml_next_element(e)) {
        const char *name = mxmlGetElement(e);
        LOG(LVL_DEBUG, LOG_M_TREE, "name %s\n", name);
        char *field = nullptr;
        size_t size = 0;
        for (const FuncEntry &f : func_table) {
            if (strcmp(f.element, name) == 0) {
                field = f.field;
                size = f.size;
                break;
            }
        }
        if (!field) {
            LOG(LVL_ERR, LOG_M_TREE, "name %s is wrong!\n", name);
            return -1;
        }
        if (get_attr_value(e, field, size) != 0) {
            LOG(LVL_ERR, LOG_M_TREE, "get attr value fail\n");
            return -1;
        }
    }
    return 0;
}

size_t tr_obj_path_len(const tr_obj *obj)
{
    size_t len = 0;
    // Each name counts with its dot, up to and including the topmost object: 22 for
    // "InternetGatewayDevice.", 2 for "A." and 2 for "1." make 26.
    for (; obj; obj = obj->parent)
        len += strlen(obj->name) + 1;
    return len;
}

namespace {

// Parameters of obj too long for a search are unlinked and freed.
int prune_params(tr_obj *obj, size_t obj_len)
{
    int result = 0;
    // link points at the pointer that leads to the current record, so the head and later records
    // are unlinked the same way. After a removal it stays put, because it already leads to the
    // next record.
    for (tr_param **link = &obj->params; *link;) {
        tr_param *p = *link;
        // obj_len already includes the dot before the name. The limit is the one param_search
        // applies: a path of TR_PATH_SIZE - 1 characters is kept, one more is not.
        if (obj_len + strlen(p->name) >= static_cast<size_t>(TR_PATH_SIZE)) {
            LOG(LVL_ERR, LOG_M_TREE, "Parameter %s below %s: its path of %zu characters is too long, left out\n",
                p->name, obj->name, obj_len + strlen(p->name));
            *link = p->next;
            free(p);
            result = -1;
            continue;
        }
        link = &p->next;
    }
    return result;
}

// The children of an object whose path is obj_len long, their siblings and
// everything below. Recursion follows the depth of the model only.
int prune_children(tr_obj *obj, size_t obj_len)
{
    int result = 0;
    for (tr_obj **link = &obj->child; *link;) {
        tr_obj *c = *link;
        size_t len = obj_len + strlen(c->name) + 1;
        // Everything below has a longer path still, so the object goes with its whole subtree.
        if (len >= static_cast<size_t>(TR_PATH_SIZE)) {
            LOG(LVL_ERR, LOG_M_TREE, "Object %s below %s: its path of %zu characters is too long, left out\n",
                c->name, obj->name, len);
            *link = c->next;
            // Cut off from its siblings first, so that tr_free_obj cannot reach the ones that stay
            // in the tree.
            c->next = nullptr;
            tr_free_obj(c);
            result = -1;
            continue;
        }
        // The length is handed down instead of being measured again from the parents at each
        // level.
        if (prune_params(c, len) != 0)
            result = -1;
        if (prune_children(c, len) != 0)
            result = -1;
        link = &c->next;
    }
    return result;
}

} // namespace

// obj itself and its siblings are not removed, so the caller walks the top level on its own. -1
// reports that something was left out, and the tree remains usable.
int prune_long_paths(tr_obj *obj)
{
    size_t len = tr_obj_path_len(obj);
    int result = prune_params(obj, len);
    if (prune_children(obj, len) != 0)
        result = -1;
    return result;
}

void reset_object_tree()
{
    tr_free_obj(root.child);
    tr_free_obj(root.next);
    for (tr_param *p = root.params; p;) {
        // The next pointer is read before the record holding it is freed.
        tr_param *n = p->next;
        free(p);
        p = n;
    }
    // This comes after the frees, since it wipes the only pointers to those records. A later build
    // needs the empty root, because link_param adds to whatever list it finds.
    memset(&root, 0, sizeof root);
    for (const FuncEntry &f : func_table)
        f.field[0] = '\0';
}
