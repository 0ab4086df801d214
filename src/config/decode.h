// Turning the reader's settings into the configuration record.
#pragma once

#include "config/config.h"
#include "config/reader.h"
#include "core/error.h"

namespace kb::config {

// Decodes every known key present in the reader onto `c`; absent and null
// values keep what `c` holds, unknown keys are ignored. Accepted forms:
// numbers and booleans also as text; durations as text ("1h30m") or integer
// nanoseconds; lists as a sequence or one comma-separated text. All problems
// are reported together, each naming its key.
Error Decode(const Reader& r, Config& c);

// watchdog.max_heartbeat_staleness_sec, an older way to give the heartbeat
// stale threshold in seconds; when above 0 it wins over the newer key.
Error ApplyLegacyKeys(const Reader& r, Config& c);

}  // namespace kb::config
