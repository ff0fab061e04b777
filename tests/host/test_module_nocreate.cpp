// A module without `create`, for the loader test.
#include "kxscale.h"

extern "C" KX_DRIVER_EXPORT int notCreate() { return 1; }
