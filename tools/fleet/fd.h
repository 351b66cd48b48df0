// An owned file descriptor: the agent's own header-only owner, so the tool
// closes what it opens the same way the agent does.
#pragma once

#include "runtime/handles.h"

using Fd = UniqueFd;
