#pragma once
// The two refusals of the notice relay. The endpoints answer ENoticeReceipt with 403 (the
// notice is not acceptable) and ENoticeCapacity with 429 and "Retry-After" 3 (the relay
// cannot take it now: shutting down, queue full, no waiter slot, publishing too often).
#include "core/uErrors.h"

ORVANE_DECLARE_EXCEPTION(ENoticeReceipt, EOrvane);
ORVANE_DECLARE_EXCEPTION(ENoticeCapacity, EOrvane);
