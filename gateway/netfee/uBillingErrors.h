#pragma once
// Failures of the billing merchant API client and of the net-fee checks. The message is
// the short English text that reports and log lines carry.
#include "core/uErrors.h"

ORVANE_DECLARE_EXCEPTION(EBillingError, EOrvane);
// A funds grant the gateway refuses to execute or to keep.
ORVANE_DECLARE_EXCEPTION(EFundsGrantError, EOrvane);
// The durable journal, outbox or grant records could not do what was asked.
ORVANE_DECLARE_EXCEPTION(EJournalError, EOrvane);
