// The parameter tree: objects and parameters loaded from param.xml, the
// device function names it declares, path search and object instances.
#pragma once

#include <cstdint>
#include <cstdlib> // runtime/handles.h (via dev_func.h) uses free() without including it

#include "datamodel/dev_func.h"

// Capacities of the tree's text fields (bytes, terminator included).
constexpr int TR_OBJ_NAME_SIZE = 28;
constexpr int TR_OBJ_FUNC_SIZE = 30;
constexpr int TR_PARAM_NAME_SIZE = 60;
constexpr int TR_PARAM_FUNC_SIZE = 150;
constexpr int TR_ACCESS_LIST_SIZE = 66;
constexpr int TR_LOCATE_SIZE = 4;
// Capacity of every device function name and certificate path (the same as
// dev_lib_path's).
constexpr int DEV_FUNC_NAME_SIZE = DEV_LIB_PATH_SIZE;
// A path must be shorter than this.
constexpr int TR_PATH_SIZE = 256;

struct tr_param;

// One object, one instance (name = its number) or one template instance ("0").
struct tr_obj {
    char name[TR_OBJ_NAME_SIZE];
    int32_t rw;                       // non-zero: Add/DeleteObject allowed; 2: instances asked at start-up
    int32_t max;                      // maximum number of instances; 0 when absent
    int32_t locate[TR_LOCATE_SIZE];   // instance numbers along the path, outermost first
    tr_param *params;                 // first parameter, or nullptr
    tr_obj *parent;                   // nullptr for top-level objects
    tr_obj *child;                    // first child object
    tr_obj *next;                     // next sibling
    char obj_dev_func[TR_OBJ_FUNC_SIZE];      // adds (0) / deletes (1) an instance
    char obj_instance_func[TR_OBJ_FUNC_SIZE]; // lists the existing instances
};

// One parameter.
struct tr_param {
    char name[TR_PARAM_NAME_SIZE];
    char type;                        // 's' string, 'u' unsignedInt, 'i' int, 'b' boolean, 'd' dateTime, 'B' base64
    int32_t rw;                       // 0 read-only, 1 write-only, other (2) read-write
    int32_t noti;                     // Notification: 0 off, 1 passive, 2 active
    int32_t noti_rw;                  // 0: the ACS may not change the attributes
    char dev_func[TR_PARAM_FUNC_SIZE];
    char access_list[TR_ACCESS_LIST_SIZE];
    tr_param *next;
    tr_obj *parent;
};

// The data model root, "InternetGatewayDevice" or "Device" (static, never
// freed). Built by init_object_tree at start-up before the threads start;
// from then on read and changed under tree_lock (datamodel/tree_lock.h).
extern tr_obj root;

// The root the tree was built with. Its name never changes after start-up,
// so these take no lock. Before a tree is built they give the
// "InternetGatewayDevice" root.
bool tree_root_known(const char *name); // "InternetGatewayDevice" or "Device"
bool tree_root_is_device();             // the tree is a TR-181 ("Device") model
const char *tree_root_name();           // "InternetGatewayDevice" or "Device"
const char *tree_root_prefix();         // the same with its dot
// Writes the root prefix followed by rel ("ManagementServer.ParameterKey")
// into out[cap]. false (out emptied) when it does not fit.
bool tree_root_path(char *out, size_t cap, const char *rel);

// Names of the device library's fixed functions, from the function list of
// param.xml (the library's own path, dev_lib_path, is declared in
// datamodel/dev_func.h). An empty name: param.xml names none.
struct DeviceFuncs {
    char install[DEV_FUNC_NAME_SIZE];         // install: 0 on the device's first start
    char manufacturer[DEV_FUNC_NAME_SIZE];    // manu: DeviceId Manufacturer
    char oui[DEV_FUNC_NAME_SIZE];             // oui: DeviceId OUI
    char product_class[DEV_FUNC_NAME_SIZE];   // class: DeviceId ProductClass
    char serial[DEV_FUNC_NAME_SIZE];          // serial: DeviceId SerialNumber
    char param_key[DEV_FUNC_NAME_SIZE];       // paramkey: keeps the ParameterKey
    char upload_config[DEV_FUNC_NAME_SIZE];   // upfig: text of the configuration file to upload
    char upload_log[DEV_FUNC_NAME_SIZE];      // uplog: text of the log file to upload
    char flash_size[DEV_FUNC_NAME_SIZE];      // downsys: flash available for an image
    char kill_apps[DEV_FUNC_NAME_SIZE];       // downkil: stops the applications before a download
    char parse_image[DEV_FUNC_NAME_SIZE];     // downpar: tells a downloaded file's kind
    char write_config[DEV_FUNC_NAME_SIZE];    // taskwst: writes a configuration file
    char write_web[DEV_FUNC_NAME_SIZE];       // taskweb: writes web content
    char write_firmware[DEV_FUNC_NAME_SIZE];  // taskfla: writes a firmware image
    char reboot[DEV_FUNC_NAME_SIZE];          // taskreb: reboots the device
    char wan[DEV_FUNC_NAME_SIZE];             // wandev: path of the Inform's WAN address parameter
    char sys_cmd[DEV_FUNC_NAME_SIZE];         // trcmd: runs a control-channel command
    char factory_reset[DEV_FUNC_NAME_SIZE];   // factory_reset
    char diagnostic[DEV_FUNC_NAME_SIZE];      // diagnostic: runs a queued diagnostic
};

// Certificate and key files for TLS to the ACS and file servers, from the
// same list: paths, so room for more than a function name.
constexpr size_t CERT_PATH_SIZE = 256; // NUL included
struct CertPaths {
    char ca_cert[CERT_PATH_SIZE];     // ca_cert
    char client_cert[CERT_PATH_SIZE]; // cl_cert
    char client_key[CERT_PATH_SIZE];  // cl_key
};

// Both are filled once by init_object_tree at start-up, before the threads
// start, and only read from then on, so they take no lock (tests and
// benchmarks clear them through reset_object_tree between runs, with no
// agent thread running).
extern DeviceFuncs dev_funcs;
extern CertPaths cert_paths;

// Builds the tree from g_paths.param_conf, fills the function names, asks the
// device for existing instances and applies attri.conf. 0, or -1 on any
// failure (the tree may then be partly built; start-up stops).
int init_object_tree();

// Asks the device for the instances of every object with rw 2 below obj
// (depth first: obj, its children, its siblings). 0 or -1.
int init_multi_obj(tr_obj *obj);

// Resolves a path. Partial path (ending with '.') gives a tr_obj*, any other
// path a tr_param*; nullptr when not found, malformed or 256 characters or
// longer. A null path gives &root.
void *param_search(const char *path);

// param_search without its log lines, for a caller that expects a path to
// be missing and says so itself.
void *param_lookup(const char *path);

// Typed forms of param_search: nullptr unless the path is of the right kind.
inline tr_obj *param_search_obj(const char *path);
inline tr_param *param_search_param(const char *path);

// Adds instance number under the multi-instance object obj by copying its
// template "0". 0, or -1 (template missing, number exists, out of memory).
int add_object_tree(int number, tr_obj *obj);

// Fills target as a copy of source and everything below it (source's next
// siblings too unless source is a template or instance). 0 or -1.
int add_sub_object(tr_obj *source, tr_obj *target, tr_obj *parent, int number);

// Unlinks instance from obj's child list and frees it with its subtree.
void del_object(tr_obj *obj, tr_obj *instance);

// Frees obj, everything reachable through its child and next links, and all
// their parameters. Null is fine.
void tr_free_obj(tr_obj *obj);

// Removes from attri.conf every record whose name contains path (the
// partial path of a deleted instance). 0 or -1.
int del_attri_conf(const char *path, tr_obj *instance);

// Releases every object below root and clears root and the function names,
// so that init_object_tree can run again (tests and benchmarks; the agent
// itself never frees its tree).
void reset_object_tree();

#include <cstring>

inline tr_obj *param_search_obj(const char *path)
{
    if (!path)
        return &root;
    size_t n = strlen(path);
    if (n == 0 || path[n - 1] != '.')
        return nullptr;
    return static_cast<tr_obj *>(param_search(path));
}

inline tr_param *param_search_param(const char *path)
{
    if (!path)
        return nullptr;
    size_t n = strlen(path);
    if (n == 0 || path[n - 1] == '.')
        return nullptr;
    return static_cast<tr_param *>(param_search(path));
}
