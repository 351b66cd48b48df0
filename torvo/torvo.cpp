// Placeholder translation unit; the store is being written.
#include "torvo.h"
