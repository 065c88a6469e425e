// Desired and actual record state, compared by the reconciliation engine.
#pragma once

#include "internal/dnsrecord/actual.h"   // IWYU pragma: export
#include "internal/dnsrecord/desired.h"  // IWYU pragma: export
