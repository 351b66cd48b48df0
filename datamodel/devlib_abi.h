/* Old name of the device library interface, kept for existing includes: the
 * interface is the public header cwmpd/devlib.h. */
#ifndef DATAMODEL_DEVLIB_ABI_H
#define DATAMODEL_DEVLIB_ABI_H
#include "include/cwmpd/devlib.h"
#endif
