// The process's own figures under Prometheus' standard names: resident and virtual memory,
// descriptors open and allowed, CPU time and start time.
#pragma once

#include "platform/metrics/exposition.h"

namespace ledvar::metrics {

// Reads /proc/self; a figure that cannot be read is left out.
void WriteProcessMetrics(Exposition& out);

}  // namespace ledvar::metrics
