// The C side of bench_python.py: the same shell calls as pel's, made from C++ with the
// GIL let go, timed inside the loop so that Python's cost is not in the figure.
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "page_buffer.h"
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

// A page buffer of its own, touched once, read into by one block command at a time.
class BlockReader {
public:
    explicit BlockReader(size_t size) : buffer_(kernel::PageBuffer::allocate(size)), size_(size) {
        if (!buffer_) throw std::runtime_error("no page buffer of that size");
        std::memset(buffer_.data(), 1, size_);
    }
    // Seconds of one REG_CMD_READ_DIRECT_BLOCK of the whole buffer.
    double readSeconds(ZAM_Handle service, uint32_t tetrad, uint32_t reg) {
        py::gil_scoped_release unlocked;
        RegBufferRecord record{tetrad, reg, 0, buffer_.data(), static_cast<uint32_t>(size_)};
        const Clock::time_point start = Clock::now();
        Status status = ZAM_ctrl(service, 0, REG_CMD_READ_DIRECT_BLOCK, &record);
        const Clock::time_point end = Clock::now();
        if (statusFailedForClient(status)) throw std::runtime_error("the block read failed");
        return std::chrono::duration<double>(end - start).count();
    }

private:
    kernel::PageBuffer buffer_;
    size_t size_;
};

} // namespace

PYBIND11_MODULE(pel_bench_native, m) {
    m.doc() = "The shell calls of pel's benchmark, made from C.";
    m.def("ctrl_read_ns", &ctrlReadNs, py::arg("service"), py::arg("tetrad"), py::arg("reg"), py::arg("count"),
          "Nanoseconds per ZAM_ctrl(REG_CMD_READ_INDIRECT), over `count` calls.");
    py::class_<BlockReader>(m, "BlockReader", "A touched page buffer that block reads go into.")
        .def(py::init<size_t>(), py::arg("size"))
        .def("read_seconds", &BlockReader::readSeconds, py::arg("service"), py::arg("tetrad"), py::arg("reg"),
             "Seconds of one REG_CMD_READ_DIRECT_BLOCK of the whole buffer.");
    m.def(
        "remove_namespace", [](const std::string &name) { return kernel::SharedArea::removeNamespace(name); },
        py::arg("name"), "Removes every kernel object of the namespace; False when some remain.");
}
