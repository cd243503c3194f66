// The release keys built into the gateway. The build compiles this file once per variant:
// shipped programs trust only the release key; the test variant (the end-to-end test
// gateway, the test programs and the development cloud's gateway) also trusts the test key
// of tests/fixtures/release-test-key.pem, whose private half is public.
#include "gateway/updates/uReleaseKeys.h"

extern const char* const kBuiltInReleaseKeys[] = {
    "ed25519 46efca29397aba1e OMyXcMI+gW2LjaUwRYw+v3mfm00usLSEWolqG78kIFA=",
#ifdef ORVANE_TEST_RELEASE_KEY
    "ed25519 30b9f61b14a543e0 /YTaU0KhOoFu0DTS3GxDfeqFEHoGtaruVMQAQ768waM=",
#endif
};
extern const size_t kBuiltInReleaseKeyCount = sizeof kBuiltInReleaseKeys / sizeof kBuiltInReleaseKeys[0];
