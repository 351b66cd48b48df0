// The data model root the tree was built with: "InternetGatewayDevice"
// (TR-098 gateways) or "Device" (TR-181). Every name the agent writes or
// reports itself is formed from it, so one agent serves either model.
#include <cstdio>
#include <cstring>

#include "datamodel/TRF_param.h"

namespace {

const char kIgdName[] = "InternetGatewayDevice";
const char kIgdPrefix[] = "InternetGatewayDevice.";
const char kDeviceName[] = "Device";
const char kDevicePrefix[] = "Device.";

} // namespace

bool tree_root_known(const char *name)
{
    return name && (strcmp(name, kIgdName) == 0 || strcmp(name, kDeviceName) == 0);
}

bool tree_root_is_device()
{
    // root is written only by the start-up build (and reset by tests), before
    // any thread reads it.
    return strcmp(root.name, kDeviceName) == 0;
}

const char *tree_root_name()
{
    return tree_root_is_device() ? kDeviceName : kIgdName;
}

const char *tree_root_prefix()
{
    return tree_root_is_device() ? kDevicePrefix : kIgdPrefix;
}

bool tree_root_path(char *out, size_t cap, const char *rel)
{
    if (!out || cap == 0)
        return false;
    int n = snprintf(out, cap, "%s%s", tree_root_prefix(), rel ? rel : "");
    if (n < 0 || static_cast<size_t>(n) >= cap) {
        out[0] = '\0';
        return false;
    }
    return true;
}
