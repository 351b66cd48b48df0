/*
 * Zeroes the caller's area, then leaves it as a write-only parameter's empty value or has the
 * device function fill it. The size must be at least 1, since the last byte becomes a terminator.
 */
#include "datamodel/param_value.h"

#include <cstring>

#include "datamodel/TRF_param.h"
#include "datamodel/dev_func.h"

bool param_is_write_only(const tr_param *p)
{
    return p->rw == 1;
}

int read_param_value(const tr_param *p, void *area, size_t size)
{
    memset(area, 0, size);
    if (param_is_write_only(p)) {
        if (p->type == 'd' && size > strlen(WRITE_ONLY_TIME))
            memcpy(area, WRITE_ONLY_TIME, strlen(WRITE_ONLY_TIME));
        return 0;
    }
    int rc = call_dev_func(p->dev_func, DEVLIB_OP_GET, area, p->parent ? p->parent->locate : nullptr);
    static_cast<char *>(area)[size - 1] = '\0'; // a device that fills the whole area still gets a terminator
    return rc;
}
