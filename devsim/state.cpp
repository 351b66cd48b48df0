// Placeholder until the state store lands.
#include "devsim/state.h"
