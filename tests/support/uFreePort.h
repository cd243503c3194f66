#pragma once
// A loopback TCP port that was free a moment ago, for tests that must name a port up front.
#include <cstdint>

uint16_t FreeLoopbackPort();
