// The cloud root address built into the gateway. The build compiles this file once per
// address (the shipped one and the loopback one of the end-to-end test build).
#include "gateway/host/uCloudRoot.h"

extern const char* const kBuiltInCloudRoot = ORVANE_CLOUD_ROOT_VALUE;
