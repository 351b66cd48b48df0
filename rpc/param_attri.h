// GetParameterAttributes and SetParameterAttributes: Notification and
// AccessList of parameters, kept in the tree and persisted in attri.conf.
#pragma once

#include <cstdint>
#include <mxml.h>
#include <string>

struct Session;
struct tr_obj;
struct tr_param;

constexpr int SET_ATTR_NAME_SIZE = 260;
constexpr int SET_ATTR_ACCESS_SIZE = 68;

// One parsed SetParameterAttributesStruct.
struct TR_set_para_attr_struct {
    char name[SET_ATTR_NAME_SIZE];
    int32_t noti_change;
    int32_t noti;
    int32_t acl_change;
    char access_list[SET_ATTR_ACCESS_SIZE];
};

// Called by the dispatcher with tree_lock held; 0 when a response or a fault
// was built, -1 otherwise.
int process_set_para_attr(Session &s, mxml_node_t *request);
int process_get_para_attr(Session &s, mxml_node_t *request);

// Applies one parsed struct to one parameter and keeps attri.conf in step:
// within SetParameterAttributes as part of the request's one change, else
// written at once. 0 or -1 (nothing of it kept).
int handle_conf(const char *name, tr_param *param, const TR_set_para_attr_struct &req);

// Builds the SOAP fault and CWMP fault code for GetParameterAttributes in body. 0 or -1.
int gen_get_fault_code(mxml_node_t *body, int code);
