// The C side of bench_python.py: the same shell calls as pel's, made from C++ with the
// GIL let go, timed inside the loop so that Python's cost is not in the figure.
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "reg_commands.h"
#include "shared_area.h"
#include "zam.h"

namespace py = pybind11;

namespace {

using Clock = std::chrono::steady_clock;

// Nanoseconds per ZAM_ctrl of REG_CMD_READ_INDIRECT, over `count` calls.
double ctrlReadNs(ZAM_Handle service, uint32_t tetrad, uint32_t reg, uint64_t count) {
    py::gil_scoped_release unlocked;
    RegValueRecord record{tetrad, reg, 0};
    Status failed = STATUS_SUCCESS;
    const Clock::time_point start = Clock::now();
    for (uint64_t i = 0; i < count; ++i) failed |= ZAM_ctrl(service, 0, REG_CMD_READ_INDIRECT, &record);
    const Clock::time_point end = Clock::now();
    if (statusFailedForClient(failed)) throw std::runtime_error("ZAM_ctrl failed in the read loop");
    return std::chrono::duration<double, std::nano>(end - start).count() / double(count);
}

// Seconds of one REG_CMD_READ_DIRECT_BLOCK into `into`, a writable contiguous buffer: the
// same memory pel reads into, so that both sides meet the same pages (a numpy array of 256 MiB
// has transparent huge pages where a buffer of our own would not).
double readSeconds(ZAM_Handle service, uint32_t tetrad, uint32_t reg, const py::buffer &into) {
    const py::buffer_info info = into.request(true);
    if (info.ndim != 1 || info.itemsize != 1 || info.strides[0] != 1)
        throw std::invalid_argument("a one-dimensional buffer of bytes, contiguous");
    py::gil_scoped_release unlocked;
    RegBufferRecord record{tetrad, reg, 0, info.ptr, static_cast<uint32_t>(info.size)};
    const Clock::time_point start = Clock::now();
    Status status = ZAM_ctrl(service, 0, REG_CMD_READ_DIRECT_BLOCK, &record);
    const Clock::time_point end = Clock::now();
    if (statusFailedForClient(status)) throw std::runtime_error("the block read failed");
    return std::chrono::duration<double>(end - start).count();
}

} // namespace

PYBIND11_MODULE(pel_bench_native, m) {
    m.doc() = "The shell calls of pel's benchmark, made from C.";
    m.def("ctrl_read_ns", &ctrlReadNs, py::arg("service"), py::arg("tetrad"), py::arg("reg"), py::arg("count"),
          "Nanoseconds per ZAM_ctrl(REG_CMD_READ_INDIRECT), over `count` calls.");
    m.def("read_seconds", &readSeconds, py::arg("service"), py::arg("tetrad"), py::arg("reg"), py::arg("into"),
          "Seconds of one REG_CMD_READ_DIRECT_BLOCK into the whole of a writable buffer of bytes.");
    m.def(
        "remove_namespace", [](const std::string &name) { return kernel::SharedArea::removeNamespace(name); },
        py::arg("name"), "Removes every kernel object of the namespace; False when some remain.");
}
