#pragma once
// The failures of the update subsystem that are not operating-system errors: refused
// packages, cloud answers the updater cannot use, failed publications. The message is the
// text the service log and the cloud's status report show.
#include "core/uErrors.h"

ORVANE_DECLARE_EXCEPTION(EUpdateError, EOrvane);
