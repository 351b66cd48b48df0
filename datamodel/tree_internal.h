// Steps of the parameter tree build shared between the loader files of this
// folder (and their tests); the public interface is TRF_param.h.
#pragma once

#include <mxml.h>
#include <string>

#include "datamodel/TRF_param.h"
#include "datamodel/tree_walk.h" // tr_is_template: the one test of what a template is
#include "runtime/xml_handle.h"

// Extracts the stretch from the first "<!--Param.xml" to the first "</TR069>"
// after it and drops every run of characters between a '>' and the next '<'.
// false (with a log line) when a marker is missing.
bool extract_param_stretch(const std::string &file_text, std::string &out);

// Parses a stripped stretch into one document whose top node holds the
// leading comment and the TR069 element, so that descending searches reach
// both. Empty owner on a parse failure.
XmlTree parse_param_stretch(const std::string &stretch);

// Reads param.xml at path and parses it (Loadfile_to_memory). Empty owner
// with a log line on any failure.
XmlTree load_param_file(const char *path);

// Fills obj from the obj element and recurses into children and following
// siblings. 0, or -1 when any record failed (reading still goes on).
int create_param_tree(tr_obj *obj, mxml_node_t *element);
int populateTRFObject(tr_obj *obj, mxml_node_t *element);
int populateTRFparam(tr_param *param, mxml_node_t *element);

// Reads the library list below doc into the function-name globals. 0 or -1.
int get_dev_func_name(mxml_node_t *doc);
// Copies element's name attribute into buffer[DEV_FUNC_NAME_SIZE]. 0 or -1.
int get_attr_value(mxml_node_t *element, char *buffer, size_t size);

// Calls obj's instance function with the array (max entries) and locate.
int dev_object_func(tr_obj *obj, int *instances);

// Length of obj's partial path ("InternetGatewayDevice.A.1." is 26, "Device.A.1." 11).
size_t tr_obj_path_len(const tr_obj *obj);
// Removes, with a log line each, the parameters of obj and below whose full
// path is TR_PATH_SIZE characters or longer, and the objects whose partial
// path is: no search could reach them. obj's own path must fit. 0, or -1
// when something was removed.
int prune_long_paths(tr_obj *obj);

// Zero-filled records owned by the tree (released with tr_free_obj).
tr_obj *tr_alloc_obj();
tr_param *tr_alloc_param();
