#pragma once

// HTTPS root address of the operator's cloud; fixed at build time, not configurable.
extern const char* const kBuiltInCloudRoot;
// A certificate file trusted for cloud calls in addition to the system store; empty in
// shipped builds.
extern const char* const kBuiltInExtraCaFile;
// Builds that must never wake a real machine (the demo and end-to-end test builds) send
// every wake-on-LAN packet to this UDP port on 127.0.0.1 instead of its broadcast
// targets; 0 in shipped builds, which send to the real targets.
extern const unsigned short kBuiltInWolLoopbackPort;
