// The cloud root address built into the gateway. The build compiles this file once per
// address: the shipped one, and the loopback mock cloud of the end-to-end test build,
// which also trusts the test certificate authority in addition to the system store.
#include "gateway/host/uCloudRoot.h"

extern const char* const kBuiltInCloudRoot = ORVANE_CLOUD_ROOT_VALUE;
extern const char* const kBuiltInExtraCaFile = ORVANE_EXTRA_CA_FILE_VALUE;
extern const unsigned short kBuiltInWolLoopbackPort = ORVANE_WOL_LOOPBACK_PORT_VALUE;
