/*
 * Measures how far the process's peak resident memory rises while a piece of work runs, by
 * resetting the kernel's high-water mark and reading it before and after. peakMeasurementHolds
 * sends a buffer of known size down the same path to check the reading. The mark covers the whole
 * process, so other threads' memory counts too.
 */
#include "peak_memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "page_buffer.h"

namespace bench_report {

namespace {

// The field must include its colon, since strtol starts right after it: "VmHWM: 5120 kB" gives
// 5120.
long statusKiB(const char *field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    return -1;
}

bool resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    // Forces the write now, so a refusal by the kernel shows in the stream state returned below.
    clear.flush();
    return static_cast<bool>(clear);
}

} // namespace

long peakGrowthKiB(const std::function<void()> &work) {
    if (!resetPeak()) return -1;
    const long start = statusKiB("VmHWM:");
    work();
    const long peak = statusKiB("VmHWM:");
    return start < 0 || peak < 0 ? -1 : peak - start;
}

bool peakMeasurementHolds(size_t mib) {
    const size_t bytes = mib << 20;
    bool allocated = false;
    const long growth = peakGrowthKiB([&] {
        kernel::PageBuffer buffer = kernel::PageBuffer::allocate(bytes);
        if (!buffer) return;
        allocated = true;
        // Writing to the pages makes them resident; reserving them alone need not raise the peak.
        std::memset(buffer.data(), 0x3C, bytes);
        // The compiler must not drop the stores: the buffer is read back.
        volatile unsigned char last = static_cast<unsigned char *>(buffer.data())[bytes - 1];
        (void)last;
    });
    // For 64 MiB the accepted reading runs from 57.6 to 72.4.
    const double readMiB = growth / 1024.0;
    // Within a tenth, plus a little for the pages the probe's own reading touches.
    const bool holds = allocated && growth >= 0 && readMiB >= 0.9 * double(mib) && readMiB <= 1.1 * double(mib) + 2;
    std::printf("peak memory control: %zu MiB touched on purpose, read %.1f MiB: %s\n", mib, readMiB,
                holds ? "the measurement holds" : "the peak memory measurement is broken");
    std::fflush(stdout);
    return holds;
}

} // namespace bench_report
