#pragma once

// HTTPS root address of the operator's cloud; fixed at build time, not configurable.
extern const char* const kBuiltInCloudRoot;
