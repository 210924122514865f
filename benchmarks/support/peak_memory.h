// Peak memory of one piece of work: the process's high-water mark (VmHWM) is reset to its
// present footprint through /proc/self/clear_refs before the work, and read after it.
#pragma once

#include <cstddef>
#include <functional>

namespace bench_report {

// How far the high-water mark rose above the footprint at the start of `work`, in KiB;
// -1 when the mark cannot be reset or read (then no figure is honest).
long peakGrowthKiB(const std::function<void()> &work);

// The control of the measurement: a buffer of `mib` MiB touched on purpose must read as
// about that much growth. Prints the expected and read figures and whether the measurement
// holds; answers that.
bool peakMeasurementHolds(size_t mib);

} // namespace bench_report
