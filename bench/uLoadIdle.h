#pragma once
// Idle connections: opens Connections connections that send nothing, prints
// "IDLE_READY opened=N failed=F" once all are connected, holds them for HoldSeconds, then
// prints "IDLE_DONE still_open=M" (those the server had not closed) and closes them all.
//
// The gateway closes a connection whose request head has not arrived within 10 s of its
// acceptance, so HoldSeconds stays below that; whoever reads the gateway's memory does so
// between the two lines.
#include "bench/uLoadClient.h"

struct TIdleOptions {
  TTarget Target;
  int Connections = 480;
  int HoldSeconds = 6;
};

// Returns the number of connections still open at the end.
int HoldIdleConnections(const TIdleOptions& options, TSourceAddresses& sources);
