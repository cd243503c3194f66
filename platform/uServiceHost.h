#pragma once
// How the gateway meets the service manager (systemd) and the console: readiness
// notification and the stop request (SIGTERM as service stop; Ctrl+C, Ctrl+Break and
// closing the terminal in console mode).
#include <cstdint>

// True when systemd started this process as a service (NOTIFY_SOCKET or INVOCATION_ID).
bool RunningUnderServiceManager();
// Sends "READY=1" (or "STOPPING=1") to the service manager; nothing when not under one.
void NotifyServiceReady();
void NotifyServiceStopping();

// Installs the handlers for SIGINT, SIGTERM, SIGHUP and SIGQUIT that set the stop request.
// Call once, from the main thread, before other threads start.
void InstallStopSignalHandlers();
// Blocks until a stop signal arrived (or `timeoutMs` passed; 0 = forever). True when stopped.
bool WaitForStopSignal(uint32_t timeoutMs = 0);
// Sets the stop request as a signal would (tests, internal shutdown).
void RequestStop();
