// The loaded library's version, for hosts that compare it with their header.
#include "kelvarin.h"

extern "C" uint32_t kv_version(void) { return KV_VERSION_NUMBER; }
