#pragma once

// HTTPS root address of the operator's cloud; fixed at build time, not configurable.
extern const char* const kBuiltInCloudRoot;
// A certificate file trusted for cloud calls in addition to the system store; empty in
// shipped builds.
extern const char* const kBuiltInExtraCaFile;
