#pragma once
// Binds the window to the control centre's core: the background worker, the process's
// elevation and the redaction of secrets.
#include <string>

struct TControlFormEnvironment;

// Fills the core-backed members of `environment` that are still empty.
void InstallControlCore(TControlFormEnvironment& environment);
// Secrets and personal numbers in `text` replaced by markers.
std::string ControlRedact(const std::string& text);
