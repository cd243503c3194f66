#pragma once
// Failures of the billing merchant API client and of the net-fee checks. The message is
// the short English text that reports and log lines carry.
#include "core/uErrors.h"

ORVANE_DECLARE_EXCEPTION(EBillingError, EOrvane);
