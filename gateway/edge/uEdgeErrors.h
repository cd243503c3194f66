#pragma once
// The refusal of the edge read projection: a short English text saying which rule a page,
// a read or the database broke ("Edge cursor gap requires snapshot", "SQLite query failed").
// Operating-system failures (the lease file, the database folder) raise EOSError instead.
#include "core/uErrors.h"

ORVANE_DECLARE_EXCEPTION(EEdgeError, EOrvane);
