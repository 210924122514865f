// The compiled half of `pel`: the shell's C functions of zam.h behind Python objects
// that own their handles. Nothing below zam.h is called.
//
// Ownership: a RegService keeps its Board alive and a Board its Shell, so garbage
// collection releases a service before its board is closed and the board before the
// shell is cleaned up. Closing a parent first closes every child still open. Every
// field below is read and written with the GIL held; the GIL is let go only around the
// shell calls themselves (GilRelease), with the handle copied out beforehand.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cxxabi.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reg_commands.h"
#include "status.h"
#include "status_name_table.h"
#include "zam.h"

namespace py = pybind11;

// Arguments taken as they come and checked by the functions themselves, so that a bad
// one is a TypeError or ValueError of pel's; named here for the signatures help() shows.
struct IntArgument {
    // A borrowed reference: it owns no count, and is good while pybind11 holds the arguments of
    // the running call. Don't store it beyond that.
    py::handle object;
};
struct BufferArgument {
    py::handle object;
};
struct TextArgument {
    py::handle object;
};

namespace pybind11::detail {
// Each caster accepts any object at all, so pybind11's own overload error does not come up for
// these parameters and the functions that receive them decide. PYBIND11_TYPE_CASTER supplies the
// `value` member that load() fills, and `shown` is the type name printed in the signature.
#define PEL_ARGUMENT_CASTER(Type, shown)                                                                               \
    template <>                                                                                                        \
    struct type_caster<Type> {                                                                                         \
        PYBIND11_TYPE_CASTER(Type, const_name(shown));                                                                 \
        bool load(handle source, bool) {                                                                               \
            value.object = source;                                                                                     \
            return true;                                                                                               \
        }                                                                                                              \
    };
// The specialisations have to stand before the first binding that takes one of these types, or
// pybind11 would settle on its generic class caster instead.
PEL_ARGUMENT_CASTER(IntArgument, "int")
PEL_ARGUMENT_CASTER(BufferArgument, "Buffer")
PEL_ARGUMENT_CASTER(TextArgument, "str")
#undef PEL_ARGUMENT_CASTER
} // namespace pybind11::detail

namespace {

// Lets the GIL go for one shell call. Taking it back after the interpreter began to finalise
// ends a daemon thread there with a forced unwind (pthread_exit), which must not leave this
// destructor; nor may the thread run its callers' cleanups, which touch Python objects
// without the GIL. So it stops where it is and sleeps until the process is gone.
class GilRelease {
public:
    // PyEval_SaveThread needs the GIL to be held by the calling thread, which is why the close()
    // methods test PyGILState_Check before making one of these.
    GilRelease() : state_(PyEval_SaveThread()) {}
    ~GilRelease() {
        try {
            // Blocks until the GIL is free again. It runs at the end of the enclosing braces, so
            // the code after such a block may touch Python objects and shared fields once more,
            // though another thread may have changed those fields in between.
            PyEval_RestoreThread(state_);
        } catch (abi::__forced_unwind &) {
            // Catching the forced unwind and then leaving the handler normally would abort the
            // process, so the loop does not end; pause() returns after a handled signal, hence the
            // loop around it.
            for (;;) ::pause();
        }
    }
    // A copy would restore the same thread state a second time.
    GilRelease(const GilRelease &) = delete;
    GilRelease &operator=(const GilRelease &) = delete;

private:
    // The calling thread's own state, which must be restored on that same thread; a GilRelease
    // therefore lives in a local scope.
    PyThreadState *state_;
};

// Size of the name field in bytes, the closing NUL included. The sizeof operand is not evaluated,
// so no entry is built.
constexpr size_t SERVICE_NAME_CAPACITY = sizeof(ZAM_ServiceEntry{}.name);
constexpr uint32_t OPEN_FLAG = 1;
// Ten seconds, handed to ZAM_capture in capture(), which waits with the GIL released so that other
// Python threads keep running.
constexpr uint32_t CAPTURE_TIMEOUT_MS = 10000;

// A code outside the table is named by its value.
std::string statusNameOrValue(Status status) {
    // statusName yields null for a code it does not know; the fallback pads to eight hex digits,
    // so an unknown 0x1F would read STATUS_0x0000001F. That is 17 characters and a NUL, well
    // within the 32 bytes.
    if (const char *name = statusName(status)) return name;
    char text[32];
    std::snprintf(text, sizeof text, "STATUS_0x%08X", status);
    return text;
}

// pel._errors.StatusError, looked up once the package has made it.
py::handle statusErrorType() {
    // Importing at the first error instead of at module load lets pel._errors itself depend on
    // this module. If the import throws, the static stays uninitialised and the next call tries
    // again. release() keeps the reference for good, so no destructor of a static drops a Python
    // object after the interpreter has ended.
    static py::handle type = py::object(py::module_::import("pel._errors").attr("StatusError")).release();
    return type;
}

// What was being done when a Status came back, for the error's message and fields.
struct Doing {
    // A view, not a copy: callers build the text as a temporary inside the call expression, where
    // it lives until raiseStatus or check is done. A Doing kept in a variable would outlive such a
    // temporary.
    std::string_view operation;
    // The three optionals reach StatusError as None when empty, through the conversions of
    // pybind11/stl.h.
    std::optional<uint32_t> tetrad;
    std::optional<uint32_t> reg;
    std::optional<uint64_t> requested; // bytes of a block command
};

// Must be called with the GIL held, since it builds Python objects; the callers leave their
// GilRelease scope first.
[[noreturn]] void raiseStatus(Status status, const Doing &doing) {
    py::str operation(doing.operation.data(), doing.operation.size());
    // Built from pointer and length because a string_view need not end in a NUL.
    py::object error =
        statusErrorType()(status, statusNameOrValue(status), operation, doing.tetrad, doing.reg, doing.requested);
    // Sets the ready-made instance as the current Python error; error_already_set then takes that
    // error over and carries it through the C++ frames, so destructors such as HeldBuffer's still
    // run on the way to Python.
    PyErr_SetObject(statusErrorType().ptr(), error.ptr());
    throw py::error_already_set();
}

// The common end of the shell calls that answer with a Status. Calls that answer with a handle
// instead, ZAM_open and ZAM_capture, are judged by a zero handle and go to raiseStatus directly.
void check(Status status, const Doing &doing) {
    if (statusFailedForClient(status)) raiseStatus(status, doing);
}

// A Python int (or anything with __index__) as an unsigned 32-bit word; other types
// are a TypeError, other values a ValueError, both before the shell hears of them.
uint32_t word32(IntArgument value, const char *what) {
    // `what` names the parameter in the messages. This can run Python code of the caller, an
    // object's __index__, so callers convert their arguments before they read a handle: a handle
    // read earlier could have been closed by that code.
    PyObject *object = value.object.ptr();
    // bool is a subclass of int and would pass the index test, so True and False are turned away
    // by name. A float has no __index__ and is refused as well, not truncated.
    if (PyBool_Check(object) || !PyIndex_Check(object))
        throw py::type_error(std::string(what) + " must be an int, not " + Py_TYPE(object)->tp_name);
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(object));
    // An exception raised inside the object's own __index__ is passed on unchanged.
    if (!index) throw py::error_already_set();
    int overflow = 0;
    long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    // -1 is ambiguous: it is a real value, the mark of an error, or the mark of an overflow. Only
    // a pending Python error is rethrown here; the other two fall to the range test below.
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    // For 2**32 the number is 4294967296, one above the limit. For 2**70 overflow is 1 and number
    // is -1 with no error pending. For -1 overflow is 0 and the number is negative. All three end
    // in the ValueError, which prints the Python int and so shows the full value even when it did
    // not fit a long long.
    if (overflow != 0 || number < 0 || number > 0xFFFFFFFFLL)
        throw py::value_error(std::string(what) + " must be 0 to 0xFFFFFFFF, not " +
                              py::str(index).cast<std::string>());
    return static_cast<uint32_t>(number);
}

// A contiguous buffer held for the length of one block command.
class HeldBuffer {
public:
    // Takes the buffer export or throws; `writable` is asked for when the shell will store into
    // the memory. While the export is held, Python refuses to resize a bytearray, so the pointer
    // stays valid with the GIL released. `operation` is used just for the messages.
    HeldBuffer(BufferArgument argument, bool writable, const char *operation) {
        py::handle object = argument.object;
        if (!PyObject_CheckBuffer(object.ptr()))
            throw py::type_error(std::string(operation) +
                                 " needs a buffer (bytes, bytearray, memoryview, numpy "
                                 "array), not " +
                                 Py_TYPE(object.ptr())->tp_name);
        // Any contiguous layout will do, C or Fortran order, because the command sees plain bytes.
        // The exporter is asked for writability only when it matters, so bytes objects can serve
        // as a source.
        int flags = PyBUF_ANY_CONTIGUOUS | (writable ? PyBUF_WRITABLE : 0);
        if (PyObject_GetBuffer(object.ptr(), &view_, flags) != 0) {
            // The exporter's own message varies by type. It is dropped, and a second request with
            // the least demands finds out which of the two conditions failed.
            PyErr_Clear();
            Py_buffer probe;
            // PyBUF_FULL_RO accepts read-only and strided memory alike. If even that fails, the
            // object cannot export at all and its own error is the one passed on.
            if (PyObject_GetBuffer(object.ptr(), &probe, PyBUF_FULL_RO) != 0) throw py::error_already_set();
            const bool readOnly = probe.readonly != 0;
            PyBuffer_Release(&probe);
            // Read-only is tested before the layout, so a read-only strided view asked for as a
            // target gives the TypeError. A writable one such as memoryview(bytearray(8))[::2]
            // comes down to the ValueError about contiguity.
            if (writable && readOnly)
                throw py::type_error(std::string(operation) + " needs a writable buffer; this " +
                                     Py_TYPE(object.ptr())->tp_name + " is read-only");
            throw py::value_error(std::string(operation) + " needs a contiguous buffer");
        }
        // Set only after a successful PyObject_GetBuffer, so release() does not hand back a view
        // that was not filled.
        held_ = true;
        if (static_cast<unsigned long long>(view_.len) > 0xFFFFFFFFULL) {
            // A destructor does not run for an object whose constructor throws, so the export has
            // to be given back by hand here.
            release();
            throw py::value_error(std::string(operation) + " moves at most 0xFFFFFFFF bytes in one command");
        }
    }
    ~HeldBuffer() { release(); }
    // Two copies would release one export twice.
    HeldBuffer(const HeldBuffer &) = delete;
    HeldBuffer &operator=(const HeldBuffer &) = delete;

    void *data() const { return view_.buf; }
    // The narrowing loses nothing: the constructor refused lengths above 0xFFFFFFFF.
    uint32_t size() const { return static_cast<uint32_t>(view_.len); }

private:
    // Needs the GIL, as PyBuffer_Release may drop the last reference to the exporter. In
    // transfer() the object outlives the GilRelease scope for that reason.
    void release() {
        if (held_) PyBuffer_Release(&view_);
        held_ = false;
    }
    Py_buffer view_{};
    bool held_ = false;
};

// A plain copy of what the shell reported while the Shell was being opened; it holds no handle and
// stays readable after the Shell is closed.
struct BoardInfo {
    uint32_t id;
    std::string name;
    uint32_t devId;
    uint32_t revId;
    uint32_t pid;
    int32_t bus;
    int32_t dev;
    // Filled from the `reserved` word of ZAM_BoardInfo.
    uint32_t number;
};

// A snapshot from one services() call, with no tie to the board it came from.
struct ServiceInfo {
    std::string name;
    uint32_t index; // its place in the board's service list
    uint32_t attribute;
};

// Declared ahead because the parent classes name their children in signatures and weak pointers,
// while the children hold their parents. The methods that need the full types are defined below
// all three classes.
class ServiceCore;
class BoardCore;

// The shell's state is one per process: a second ZAM_init would start it afresh under
// the first Shell's handles, so only one Shell is open at a time.
class ShellCore : public std::enable_shared_from_this<ShellCore> {
public:
    // The way to a working Shell: a default-constructed ShellCore is closed and its destructor
    // does nothing. The steps are claim the process-wide flag, start the shell, mark it open, then
    // read the boards.
    static std::shared_ptr<ShellCore> open(const std::string &config) {
        // The test and the claim below it happen without letting the GIL go in between, so two
        // threads cannot both get past.
        if (openShell) throw std::runtime_error("a pel.Shell is open already in this process; close it first");
        // Made before the flag is claimed, so a failed allocation does not leave the process
        // marked as having an open Shell.
        auto shell = std::make_shared<ShellCore>();
        shell->config_ = config;
        // Taken before the GIL is let go, so that no other thread starts the shell meanwhile.
        openShell = true;
        uint32_t count = 0;
        Status status;
        {
            GilRelease unlocked;
            status = ZAM_init(config.c_str(), &count);
        }
        // open_ is still false here, so the destructor will not clean up and this branch does it.
        // The flag is given back after ZAM_cleanup returns; earlier, another thread could start
        // the shell and have it cleaned away beneath it.
        if (statusFailedForClient(status)) {
            {
                GilRelease unlocked;
                ignoreStatus(ZAM_cleanup()); // the failed init's Status is the one raised
            }
            openShell = false;
            raiseStatus(status, {"Shell(" + py::repr(py::str(config)).cast<std::string>() + ")", {}, {}, {}});
        }
        // Set before the boards are read: should readBoards throw, the shared pointer's destructor
        // runs close(), which cleans up the shell and frees the flag.
        shell->open_ = true;
        shell->readBoards();
        return shell;
    }

    // Boards hold shared pointers to their shell, so this runs after the last of them is gone.
    ~ShellCore() { close(); }

    void close();
    bool closed() const { return !open_; }
    const std::string &config() const { return config_; }
    const std::vector<BoardInfo> &boards() const {
        // Checked although the list is still in memory, so that a closed Shell does not present
        // its boards as ones that can be opened.
        ensureOpen();
        return boards_;
    }
    std::shared_ptr<BoardCore> openBoard(IntArgument boardId);
    void resetBoard(IntArgument boardId);

    // Called before a shell call, and in openBoard again after it, since close() may run on
    // another thread while the GIL is released.
    void ensureOpen() const {
        if (!open_) throw py::value_error("operation on a closed pel.Shell");
    }

private:
    // Runs once, from open(). Failures here do not raise: a failed id list leaves no boards, and a
    // board whose information cannot be read is left out.
    void readBoards() {
        std::vector<uint32_t> ids;
        // The whole exchange with the shell runs without the GIL, so it gathers into local C++
        // containers; boards_, which other threads may read, is filled after the GIL is back.
        std::vector<std::pair<uint32_t, ZAM_BoardInfo>> infos;
        {
            GilRelease unlocked;
            uint32_t count = 0;
            ignoreStatus(ZAM_lidList(nullptr, 0, &count)); // answers STATUS_TOO_SMALL with the count, as asked
            // The first call asks for the count, the second fills the array, and the resize after
            // it trims to what that call reported: with 3 ids announced and 2 delivered, 2 remain.
            ids.resize(count);
            if (count > 0 && ZAM_lidList(ids.data(), count, &count) == STATUS_SUCCESS)
                ids.resize(count);
            else
                ids.clear();
            for (uint32_t id : ids) {
                ZAM_BoardInfo info{};
                // The size goes in before the call, as the shell takes it from the caller's
                // record.
                info.size = ZAM_BOARD_INFO_SIZE;
                if (ZAM_getInfo(id, &info) != STATUS_SUCCESS) continue;
                // Forces an end into the array, so that building a std::string from it below
                // cannot read past the field.
                info.name[sizeof info.name - 1] = '\0';
                infos.emplace_back(id, info);
            }
        }
        // The identity word is split: 0x12340A07 gives devId 0x1234 from the upper half and revId
        // 0x07 from the lowest byte, while bits 8 to 15, here 0x0A, are not kept.
        for (const auto &[id, info] : infos)
            boards_.push_back({id, info.name, info.identity >> 16, info.identity & 0xFF, info.pid, info.bus, info.dev,
                               info.reserved});
    }

    // Claimed in open() and freed in close() after ZAM_cleanup has returned, so it is still set
    // while a Shell is shutting down.
    static inline bool openShell = false;
    std::string config_;
    bool open_ = false;
    std::vector<BoardInfo> boards_;
    // Weak, because each board holds its shell strongly; strong pointers both ways would form a
    // cycle and neither would be freed. close() reaches the boards still alive through this list.
    std::vector<std::weak_ptr<BoardCore>> children_;
};

class BoardCore : public std::enable_shared_from_this<BoardCore> {
public:
    // Takes over an open, non-zero handle; openBoard has ruled out zero, which here means closed.
    BoardCore(std::shared_ptr<ShellCore> shell, uint32_t id, ZAM_Handle handle)
        : shell_(std::move(shell)), id_(id), handle_(handle) {}
    // The body runs before the members are destroyed, so ZAM_close comes before shell_ lets go of
    // the shell and possibly cleans it up.
    ~BoardCore() { close(); }

    void close();
    bool closed() const { return handle_ == 0; }
    uint32_t id() const { return id_; }
    // Reads and checks in one step. Methods call it with the GIL held and work on the returned
    // copy after letting the GIL go.
    ZAM_Handle handle() const {
        ensureOpen();
        return handle_;
    }
    // Asks for the count with no room given, then for the entries. Unlike the board list at
    // opening, a failure here is raised.
    std::vector<ServiceInfo> services() const {
        ZAM_Handle board = handle();
        std::vector<ZAM_ServiceEntry> entries;
        Status status;
        {
            GilRelease unlocked;
            uint32_t count = 0;
            status = ZAM_serviceList(board, 0, nullptr, 0, &count);
            // STATUS_TOO_SMALL is the expected answer to a call without room, so it counts as
            // success for the first step. Any other failure skips the second call and reaches
            // check() as it is.
            if (!statusFailedForClient(status) || status == STATUS_TOO_SMALL) {
                entries.resize(count);
                status = ZAM_serviceList(board, 0, entries.data(), count, &count);
                // Covers a list that changed between the calls: room for 4 and 3 reported leaves
                // 3, while 6 reported leaves 4, because growing would add entries the shell did
                // not fill.
                entries.resize(std::min<size_t>(count, entries.size()));
            }
        }
        check(status, {"services", {}, {}, {}});
        std::vector<ServiceInfo> list;
        // strnlen stops at the end of the field, so a name that fills it without a NUL is still
        // read within bounds. `i` is the place in the shell's list because no entry is skipped.
        for (uint32_t i = 0; i < entries.size(); ++i)
            list.push_back({std::string(entries[i].name, strnlen(entries[i].name, SERVICE_NAME_CAPACITY)), i,
                            entries[i].attribute});
        return list;
    }
    std::shared_ptr<ServiceCore> capture(TextArgument argument, bool readOnly);

    void ensureOpen() const {
        if (handle_ == 0) throw py::value_error("operation on a closed pel.Board");
    }

private:
    // Keeps the shell from being cleaned up by garbage collection while this board exists. Being
    // alive does not mean open: Shell.close() closes it regardless.
    std::shared_ptr<ShellCore> shell_;
    uint32_t id_;
    // Zero once closed, which is the one mark of that state.
    ZAM_Handle handle_;
    std::vector<std::weak_ptr<ServiceCore>> children_;
};

// The leaf of the three: it owns a service handle and turns Python arguments into the records
// ZAM_ctrl takes. Its commands share one order: convert the arguments, read the handle, call
// without the GIL, check the Status with the GIL back.
class ServiceCore {
public:
    ServiceCore(std::shared_ptr<BoardCore> board, std::string name, bool readOnly, ZAM_Handle handle)
        : board_(std::move(board)), name_(std::move(name)), readOnly_(readOnly), handle_(handle) {}
    // Runs before board_ is released, so the service is let go of while its board's handle is
    // still open or already closed by close(), in which case this does nothing.
    ~ServiceCore() { close(); }

    void close() {
        if (handle_ == 0) return;
        ZAM_Handle service = handle_;
        // Zeroed before the GIL is let go: a second close() on another thread then returns at once
        // and the handle is released once.
        handle_ = 0;
        // A collected object may be let go of where the GIL is not held.
        if (PyGILState_Check()) {
            GilRelease unlocked;
            ignoreStatus(ZAM_release(service, 0)); // letting go: nothing is left to tell
        } else {
            ignoreStatus(ZAM_release(service, 0));
        }
    }
    bool closed() const { return handle_ == 0; }
    const std::string &name() const { return name_; }
    bool readOnly() const { return readOnly_; }
    ZAM_Handle handle() const {
        if (handle_ == 0) throw py::value_error("operation on a closed pel.RegService " + name_);
        return handle_;
    }

    // Shared by the indirect and direct reads, which differ in `command` alone. The shell puts its
    // answer into the record's value field, which starts at 0 and is returned after the check has
    // passed.
    uint32_t readValue(uint32_t command, const char *operation, IntArgument tetrad, IntArgument reg) const {
        // Braces evaluate left to right, so with several bad arguments the error is about the
        // first one. The record is local to the call, so threads using the same service do not
        // share it.
        RegValueRecord record{word32(tetrad, "tetrad"), word32(reg, "reg"), 0};
        ZAM_Handle service = handle();
        Status status;
        {
            GilRelease unlocked;
            status = ZAM_ctrl(service, 0, command, &record);
        }
        check(status, {operation, record.tetrad, record.reg, {}});
        return record.value;
    }

    // The same exchange as readValue with the value going in. readOnly_ is not consulted here; a
    // refusal of writes comes from the shell as a Status.
    void writeValue(uint32_t command, const char *operation, IntArgument tetrad, IntArgument reg,
                    IntArgument value) const {
        RegValueRecord record{word32(tetrad, "tetrad"), word32(reg, "reg"), word32(value, "value")};
        ZAM_Handle service = handle();
        Status status;
        {
            GilRelease unlocked;
            status = ZAM_ctrl(service, 0, command, &record);
        }
        check(status, {operation, record.tetrad, record.reg, {}});
    }

    // Both directions of a block command on the caller's own memory. `intoBuffer` says the shell
    // stores into it, and thereby that it must be writable.
    void transfer(uint32_t command, const char *operation, IntArgument tetrad, IntArgument reg, BufferArgument buffer,
                  bool intoBuffer) const {
        RegBufferRecord record{};
        record.tetrad = word32(tetrad, "tetrad");
        record.reg = word32(reg, "reg");
        // Taken before the handle is read, because exporting a buffer can also run Python code
        // that closes the service. It is released on return and also when check() throws.
        HeldBuffer held(buffer, intoBuffer, operation);
        record.buffer = held.data();
        record.size = held.size();
        ZAM_Handle service = handle();
        Status status;
        {
            GilRelease unlocked;
            status = ZAM_ctrl(service, 0, command, &record);
        }
        check(status, {operation, record.tetrad, record.reg, record.size});
    }

    // Like transfer, but into a new bytes object, so there is no caller's buffer to hold or to
    // check for writability.
    py::bytes readBlock(uint32_t command, const char *operation, IntArgument tetrad, IntArgument reg,
                        IntArgument size) const {
        RegBufferRecord record{};
        record.tetrad = word32(tetrad, "tetrad");
        record.reg = word32(reg, "reg");
        record.size = word32(size, "size");
        // Read before the allocation, so a closed service is reported without first reserving up
        // to 4 GiB.
        ZAM_Handle service = handle();
        // A null source leaves the contents uninitialised for the shell to fill in place. Bytes
        // are immutable to Python code, but writing is allowed while this function holds the sole
        // reference to a newly made one.
        py::object bytes = py::reinterpret_steal<py::object>(PyBytes_FromStringAndSize(nullptr, record.size));
        if (!bytes) throw py::error_already_set();
        record.buffer = PyBytes_AS_STRING(bytes.ptr());
        Status status;
        {
            GilRelease unlocked;
            status = ZAM_ctrl(service, 0, command, &record);
        }
        // On failure this throws and the partly filled bytes are dropped, so Python does not get
        // to see them.
        check(status, {operation, record.tetrad, record.reg, record.size});
        // Passes the reference on without counting it up again; PyBytes_FromStringAndSize has
        // already guaranteed the type.
        return py::reinterpret_steal<py::bytes>(bytes.release());
    }

private:
    std::shared_ptr<BoardCore> board_;
    std::string name_;
    bool readOnly_;
    ZAM_Handle handle_;
};

// Closes downwards: services, then their boards, then the shell itself. Called by close(), `with`
// and the destructor; after the first call open_ is false and the rest return at once.
void ShellCore::close() {
    if (!open_) return;
    // Closed first, so that no thread opens a board while the GIL is let go below.
    open_ = false;
    // Moved out because the board closes below let the GIL go; the loop then walks a list no other
    // thread can reach.
    std::vector<std::weak_ptr<BoardCore>> children = std::move(children_);
    children_.clear();
    for (const std::weak_ptr<BoardCore> &child : children)
        if (std::shared_ptr<BoardCore> board = child.lock()) board->close();
    if (PyGILState_Check()) {
        GilRelease unlocked;
        ignoreStatus(ZAM_cleanup()); // letting go: nothing is left to tell
    } else {
        ignoreStatus(ZAM_cleanup());
    }
    openShell = false; // only now may another Shell start the shell afresh
}

std::shared_ptr<BoardCore> ShellCore::openBoard(IntArgument boardId) {
    // Conversion precedes the open test, so a bad id on a closed Shell is reported as a bad id,
    // and an __index__ that closes the Shell is noticed.
    const uint32_t id = word32(boardId, "board_id");
    ensureOpen();
    ZAM_Handle handle;
    {
        GilRelease unlocked;
        handle = ZAM_open(id, OPEN_FLAG, 0);
    }
    ensureOpen(); // closed by another thread meanwhile: ZAM_cleanup let go of the handle
    // ZAM_open gives back a handle and no Status, so a zero handle is reported under this one
    // fixed code, whatever the reason was.
    if (handle == 0) raiseStatus(STATUS_NO_SUCH_BOARD, {"open(" + std::to_string(id) + ")", {}, {}, {}});
    // shared_from_this gives the board its strong hold on this shell. It works because each
    // ShellCore is made with make_shared and pybind11 holds it by shared_ptr.
    auto board = std::make_shared<BoardCore>(shared_from_this(), id, handle);
    // Drops boards already collected, so a program that opens and forgets boards in a loop does
    // not grow the list. With 3 entries of which 2 have expired, 1 stays and the new one makes 2.
    // A board closed but still referenced stays listed, and closing it again does nothing.
    std::erase_if(children_, [](const std::weak_ptr<BoardCore> &child) { return child.expired(); });
    children_.push_back(board);
    return board;
}

// Works by id and leaves children_ alone: it closes no board of this Shell first, and whether the
// reset is possible is the shell's answer. There is no second ensureOpen, since no handle comes
// back that would have to be kept.
void ShellCore::resetBoard(IntArgument boardId) {
    const uint32_t id = word32(boardId, "board_id");
    ensureOpen();
    Status status;
    {
        GilRelease unlocked;
        status = ZAM_reset(id);
    }
    check(status, {"reset(" + std::to_string(id) + ")", {}, {}, {}});
}

// Same pattern as ShellCore::close, one level down. A Shell closing its boards comes through here,
// so their services are released before ZAM_cleanup.
void BoardCore::close() {
    if (handle_ == 0) return;
    // Closed first, so that no thread captures a service while the GIL is let go below.
    ZAM_Handle board = handle_;
    handle_ = 0;
    // Taken out of the member first, as each service close below releases the GIL.
    std::vector<std::weak_ptr<ServiceCore>> children = std::move(children_);
    children_.clear();
    for (const std::weak_ptr<ServiceCore> &child : children)
        if (std::shared_ptr<ServiceCore> service = child.lock()) service->close();
    if (PyGILState_Check()) {
        GilRelease unlocked;
        ignoreStatus(ZAM_close(board)); // letting go: nothing is left to tell
    } else {
        ignoreStatus(ZAM_close(board));
    }
}

std::shared_ptr<ServiceCore> BoardCore::capture(TextArgument argument, bool readOnly) {
    py::handle name = argument.object;
    // Checked by hand because TextArgument lets any object through; bytes are refused here and not
    // decoded.
    if (!PyUnicode_Check(name.ptr()))
        throw py::type_error(std::string("the service name must be a str, not ") + Py_TYPE(name.ptr())->tp_name);
    const std::string text = name.cast<std::string>();
    // Length is counted in the bytes of the UTF-8 text and must leave room for the closing NUL:
    // with a capacity of 16, 15 bytes pass and 16 do not. A NUL inside is refused because c_str()
    // would hand the shell just the part before it.
    if (text.empty() || text.size() >= SERVICE_NAME_CAPACITY || text.find('\0') != std::string::npos)
        throw py::value_error("a service name is 1 to 15 characters without NUL, not " +
                              py::repr(name).cast<std::string>());
    // Read after the argument checks, so a bad name raises its own error even on a closed board.
    ZAM_Handle board = handle();
    // A variable and not a constant, since ZAM_capture takes the mode by address.
    uint32_t mode = readOnly ? ZAM_MODE_READ_ONLY : ZAM_MODE_FULL;
    ZAM_Handle service;
    {
        GilRelease unlocked;
        service = ZAM_capture(board, 0, &mode, text.c_str(), CAPTURE_TIMEOUT_MS);
    }
    ensureOpen(); // closed by another thread meanwhile: ZAM_close let go of the service
    // Only a handle comes back, so a capture that yields none is raised as STATUS_NOT_FOUND
    // whatever the cause.
    if (service == 0)
        raiseStatus(STATUS_NOT_FOUND, {"capture(" + py::repr(name).cast<std::string>() + ")", {}, {}, {}});
    auto core = std::make_shared<ServiceCore>(shared_from_this(), text, readOnly, service);
    // Prunes collected services for the same reason openBoard prunes boards; closing this board
    // reaches the remaining ones through the list.
    std::erase_if(children_, [](const std::weak_ptr<ServiceCore> &child) { return child.expired(); });
    children_.push_back(core);
    return core;
}

} // namespace

// Binds the classes from the leaf upwards, because pybind11 writes return types into signatures at
// the moment of def: with RegService registered before Board and Board before Shell, help() shows
// the Python names for capture() and open().
PYBIND11_MODULE(_pel, m) {
    m.doc() = "The board shell's C functions (libzam.so) behind objects that own their handles.";

    // Each entry of the table becomes a module attribute, so a code added to STATUS_NAMES reaches
    // Python without a change here.
    for (const StatusName &entry : STATUS_NAMES) m.attr(entry.name) = entry.code;
    m.attr("STATUS_CLIENT_FAILURE_MASK") = STATUS_CLIENT_FAILURE_MASK;
    m.def("status_name", &statusNameOrValue, py::arg("status"),
          "The named constant of a Status, e.g. 'STATUS_FIFO_OVERFLOW'; 'STATUS_0x...' for an unknown one.");
    m.def(
        "status_failed", [](uint32_t status) { return statusFailedForClient(status); }, py::arg("status"),
        "True when the Status has a bit set outside bits 16 to 18: the test every call's result gets.");

    py::class_<BoardInfo>(m, "BoardInfo", "One board of the shell, as ZAM_getInfo describes it.")
        .def_readonly("id", &BoardInfo::id, "The id to open the board by (ZAM_lidList).")
        .def_readonly("name", &BoardInfo::name, "The board name.")
        .def_readonly("dev_id", &BoardInfo::devId, "DevID: bits 16-31 of the identity word.")
        .def_readonly("rev_id", &BoardInfo::revId, "RevID: bits 0-7 of the identity word.")
        .def_readonly("pid", &BoardInfo::pid, "PID.")
        .def_readonly("bus", &BoardInfo::bus, "Bus.")
        .def_readonly("dev", &BoardInfo::dev, "Dev.")
        .def_readonly("number", &BoardInfo::number, "The board number.")
        .def("__repr__", [](const BoardInfo &b) {
            // The name goes through Python's repr to be quoted and escaped; the two ids go through
            // hex() because std::to_string writes decimal. A devId of 4660 shows as 0x1234.
            return "BoardInfo(id=" + std::to_string(b.id) + ", name=" + py::repr(py::str(b.name)).cast<std::string>() +
                   ", dev_id=" + py::str(py::module_::import("builtins").attr("hex")(b.devId)).cast<std::string>() +
                   ", rev_id=" + py::str(py::module_::import("builtins").attr("hex")(b.revId)).cast<std::string>() +
                   ", pid=" + std::to_string(b.pid) + ", bus=" + std::to_string(b.bus) +
                   ", dev=" + std::to_string(b.dev) + ", number=" + std::to_string(b.number) + ")";
        });

    py::class_<ServiceInfo>(m, "ServiceInfo", "One service of a board, as ZAM_serviceList lists it.")
        .def_readonly("name", &ServiceInfo::name, "The name to capture it by, e.g. 'REG0'.")
        .def_readonly("index", &ServiceInfo::index, "Its place in the board's service list, from 0.")
        .def_readonly("attribute", &ServiceInfo::attribute, "The service's attribute word.")
        .def("__repr__", [](const ServiceInfo &s) {
            return "ServiceInfo(name=" + py::repr(py::str(s.name)).cast<std::string>() +
                   ", index=" + std::to_string(s.index) + ", attribute=" + std::to_string(s.attribute) + ")";
        });

    // The shared_ptr holder is required: parents keep weak pointers to children, and `with`
    // returns the same object by its existing pointer. __exit__ gives back None, so an exception
    // from the body of the `with` goes on to the caller.
    py::class_<ServiceCore, std::shared_ptr<ServiceCore>>(
        m, "RegService",
        "A captured register service (\"REGn\"): reads and writes tetrad registers singly and in blocks.\n\n"
        "Every failed command raises pel.StatusError; bad arguments raise TypeError or ValueError before the\n"
        "shell is called. The GIL is released while the shell works.")
        .def_property_readonly("name", &ServiceCore::name, "The service name it was captured by.")
        .def_property_readonly("read_only", &ServiceCore::readOnly, "True when captured read-only.")
        .def_property_readonly("closed", &ServiceCore::closed, "True once released.")
        .def_property_readonly("handle", &ServiceCore::handle, "The shell's service handle (for ZAM_ctrl).")
        .def("close", &ServiceCore::close, "Releases the service (ZAM_release); closing twice does nothing.")
        .def(
            "__enter__", [](std::shared_ptr<ServiceCore> self) { return self; }, "Returns itself.")
        .def(
            "__exit__", [](ServiceCore &self, py::args) { self.close(); }, "Releases the service.")
        .def(
            "read",
            [](const ServiceCore &self, IntArgument tetrad, IntArgument reg) {
                // The operation name given here is what StatusError reports, so it should match
                // the Python method's name.
                return self.readValue(REG_CMD_READ_INDIRECT, "read", tetrad, reg);
            },
            py::arg("tetrad"), py::arg("reg"), "Reads indirect register `reg` of `tetrad`: its value word.")
        .def(
            "write",
            [](const ServiceCore &self, IntArgument tetrad, IntArgument reg, IntArgument value) {
                self.writeValue(REG_CMD_WRITE_INDIRECT, "write", tetrad, reg, value);
            },
            py::arg("tetrad"), py::arg("reg"), py::arg("value"),
            "Writes the 32-bit `value` into indirect register `reg` of `tetrad`.")
        .def(
            "read_direct",
            [](const ServiceCore &self, IntArgument tetrad, IntArgument reg) {
                return self.readValue(REG_CMD_READ_DIRECT, "read_direct", tetrad, reg);
            },
            py::arg("tetrad"), py::arg("reg"),
            "Reads direct register `reg` of `tetrad` (0 the status word, 1 one FIFO word).")
        .def(
            "write_direct",
            [](const ServiceCore &self, IntArgument tetrad, IntArgument reg, IntArgument value) {
                self.writeValue(REG_CMD_WRITE_DIRECT, "write_direct", tetrad, reg, value);
            },
            py::arg("tetrad"), py::arg("reg"), py::arg("value"),
            "Writes the 32-bit `value` into direct register `reg`.")
        .def(
            "read_block",
            [](const ServiceCore &self, IntArgument tetrad, IntArgument reg, IntArgument size) {
                return self.readBlock(REG_CMD_READ_INDIRECT_BLOCK, "read_block", tetrad, reg, size);
            },
            py::arg("tetrad"), py::arg("reg"), py::arg("size"),
            "Reads `size` bytes of consecutive indirect registers from `reg` on (16-bit little-endian words).")
        .def(
            "read_into",
            [](const ServiceCore &self, IntArgument tetrad, IntArgument reg, BufferArgument buffer) {
                // `true` asks for a writable buffer: a bytes object ends in a TypeError before the
                // shell is called.
                self.transfer(REG_CMD_READ_INDIRECT_BLOCK, "read_into", tetrad, reg, buffer, true);
            },
            py::arg("tetrad"), py::arg("reg"), py::arg("buffer"),
            "Reads consecutive indirect registers from `reg` on into the writable `buffer`, without a copy.")
        .def(
            "write_block",
            [](const ServiceCore &self, IntArgument tetrad, IntArgument reg, BufferArgument buffer) {
                // `false` accepts read-only sources such as bytes as well as bytearrays and
                // contiguous array views.
                self.transfer(REG_CMD_WRITE_INDIRECT_BLOCK, "write_block", tetrad, reg, buffer, false);
            },
            py::arg("tetrad"), py::arg("reg"), py::arg("buffer"),
            "Writes `buffer` into consecutive indirect registers from `reg` on, without a copy.")
        .def(
            "read_block_direct",
            [](const ServiceCore &self, IntArgument tetrad, IntArgument reg, IntArgument size) {
                return self.readBlock(REG_CMD_READ_DIRECT_BLOCK, "read_block_direct", tetrad, reg, size);
            },
            py::arg("tetrad"), py::arg("reg"), py::arg("size"),
            "Reads `size` bytes through direct register `reg` (1: the FIFO) in one block command.")
        .def(
            "read_into_direct",
            [](const ServiceCore &self, IntArgument tetrad, IntArgument reg, BufferArgument buffer) {
                self.transfer(REG_CMD_READ_DIRECT_BLOCK, "read_into_direct", tetrad, reg, buffer, true);
            },
            py::arg("tetrad"), py::arg("reg"), py::arg("buffer"),
            "Fills the writable `buffer` through direct register `reg` (1: the FIFO) in one block command, "
            "without a copy.")
        .def(
            "write_block_direct",
            [](const ServiceCore &self, IntArgument tetrad, IntArgument reg, BufferArgument buffer) {
                self.transfer(REG_CMD_WRITE_DIRECT_BLOCK, "write_block_direct", tetrad, reg, buffer, false);
            },
            py::arg("tetrad"), py::arg("reg"), py::arg("buffer"),
            "Writes `buffer` through direct register `reg` (1: the FIFO) in one block command, without a copy.")
        .def("__repr__", [](const ServiceCore &self) {
            // Uses accessors that do not test for an open handle, so a closed service can still be
            // printed.
            return "<pel.RegService " + self.name() + (self.readOnly() ? " read-only" : "") +
                   (self.closed() ? " closed>" : ">");
        });

    // Has no constructor for Python: a Board comes from Shell.open(), which also enters it in the
    // list the Shell closes.
    py::class_<BoardCore, std::shared_ptr<BoardCore>>(m, "Board",
                                                      "An open board (ZAM_open ... ZAM_close); closing it "
                                                      "releases the services captured through it.")
        .def_property_readonly("id", &BoardCore::id, "The board id it was opened by.")
        .def_property_readonly("closed", &BoardCore::closed, "True once closed.")
        .def_property_readonly("handle", &BoardCore::handle, "The shell's board handle.")
        .def("close", &BoardCore::close, "Releases every service captured through it, then closes the board.")
        .def(
            "__enter__", [](std::shared_ptr<BoardCore> self) { return self; }, "Returns itself.")
        .def(
            "__exit__", [](BoardCore &self, py::args) { self.close(); }, "Closes the board.")
        .def("services", &BoardCore::services, "The board's services with their names and places in the list.")
        .def("capture", &BoardCore::capture, py::arg("name") = "REG0", py::arg("read_only") = false,
             "Captures the service `name`; read-only captures refuse writes (STATUS_ACCESS_DENIED).")
        .def("__repr__", [](const BoardCore &self) {
            return "<pel.Board " + std::to_string(self.id()) + (self.closed() ? " closed>" : ">");
        });

    py::class_<ShellCore, std::shared_ptr<ShellCore>>(
        m, "Shell",
        "The board shell (ZAM_init ... ZAM_cleanup) with the boards of its configuration file.\n\n"
        "One Shell is open at a time in a process; closing it closes its boards and services.")
        .def(py::init([](py::object config) {
                 // os.fspath returns a str as it is, asks a path object for its text, and raises
                 // TypeError for anything else.
                 py::object path = py::module_::import("os").attr("fspath")(config);
                 // fspath also lets bytes through, and a path object may answer with bytes; both
                 // are refused here.
                 if (!PyUnicode_Check(path.ptr()))
                     throw py::type_error("the configuration file is named by a str or a str path");
                 return ShellCore::open(path.cast<std::string>());
             }),
             py::arg("config") = "zam.ini",
             "Starts the shell with the configuration file `config` (a str or path), looked up as the shell does.")
        .def_property_readonly("config", &ShellCore::config, "The configuration file name it was started with.")
        .def_property_readonly("closed", &ShellCore::closed, "True once cleaned up.")
        .def_property_readonly("boards", &ShellCore::boards,
                               "Each board's id, name, DevID, RevID, PID, Bus, Dev and number.")
        .def("open", &ShellCore::openBoard, py::arg("board_id"), "Opens the board with this id.")
        .def("reset", &ShellCore::resetBoard, py::arg("board_id"),
             "Starts the simulated board with this id afresh (ZAM_reset): refused while it is open, here or in "
             "another process, and for a remote board.")
        .def("close", &ShellCore::close, "Closes every board, then cleans the shell up; closing twice does nothing.")
        .def(
            "__enter__", [](std::shared_ptr<ShellCore> self) { return self; }, "Returns itself.")
        .def(
            "__exit__", [](ShellCore &self, py::args) { self.close(); }, "Closes the shell.")
        .def("__repr__", [](const ShellCore &self) {
            // config() stays readable after closing, unlike boards(), so this works in either
            // state.
            return "<pel.Shell " + py::repr(py::str(self.config())).cast<std::string>() +
                   (self.closed() ? " closed>" : ">");
        });
}
