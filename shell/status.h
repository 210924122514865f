// Status codes: the 32-bit result word of every shell function, driver export,
// driver command and service command. 0 is success; errors have bits 30 and 31 set.
#pragma once

#include <cstdint>

typedef uint32_t Status;

// A function answering a Status that must not be dropped by accident: C++17's [[nodiscard]],
// and GCC's and Clang's warn_unused_result, which GCC also checks on virtual calls and which
// alone is known to C and older C++. A result ignored on purpose goes to ignoreStatus(), with
// the reason beside the call (GCC does not take a cast to void for that).
#if defined(__cplusplus) && __cplusplus >= 201703L && defined(__GNUC__)
#define ZAM_NODISCARD [[nodiscard, gnu::warn_unused_result]]
#elif defined(__cplusplus) && __cplusplus >= 201703L
#define ZAM_NODISCARD [[nodiscard]]
#elif defined(__GNUC__)
#define ZAM_NODISCARD __attribute__((warn_unused_result))
#else
#define ZAM_NODISCARD
#endif

// Values the side driver answers with.
constexpr Status STATUS_SUCCESS = 0x00000000;
constexpr Status STATUS_SUCCESS_DRIVER = 0x00030000;  // success, field 3
constexpr Status STATUS_NO_MEMORY = 0xC0030400;       // module cannot be allocated
constexpr Status STATUS_EMPTY_TEXT = 0xC0030408;      // SIDE_CMD_CHECK_TEXT
constexpr Status STATUS_MISSING_RECORD = 0xC0000402;  // a record or address is null
constexpr Status STATUS_TOO_SMALL = 0xC0000403;       // capacity or record size
constexpr Status STATUS_UNSUPPORTED = 0xC0000406;     // driver command not supported
constexpr Status STATUS_NOT_FOUND = 0xC000040D;       // service or command not found
constexpr Status STATUS_ACCESS_DENIED = 0xC000010A;   // not allowed in this access mode
constexpr Status STATUS_NOT_INITIALISED = 0xC0030409; // base module called before SIDE_CMD_INIT

// Values the shell answers with.
constexpr Status STATUS_INVALID_HANDLE = 0xC0000008;     // handle names nothing or was released
constexpr Status STATUS_INVALID_PARAMETER = 0xC000000D;  // null address, bad mode, bad argument
constexpr Status STATUS_NO_SUCH_BOARD = 0xC000000E;      // board id not listed
constexpr Status STATUS_CONFIG_ERROR = 0xC0000430;       // zam.ini cannot be read or is wrong
constexpr Status STATUS_DRIVER_LOAD_FAILED = 0xC0000431; // a side driver cannot be loaded
constexpr Status STATUS_NOT_READY = 0xC0000432;          // ZAM_init has not run

// Values the simulated board's base module answers with.
constexpr Status STATUS_NO_SUCH_TETRAD = 0xC0000440;
constexpr Status STATUS_NO_SUCH_REGISTER = 0xC0000441;
constexpr Status STATUS_REGISTER_FAULT = 0xC0000442;     // a register configured to fail
constexpr Status STATUS_FIFO_OVERFLOW = 0xC0000443;      // a block write found the FIFO full
constexpr Status STATUS_FIFO_UNDERFLOW = 0xC0000444;     // a block read found the FIFO empty
constexpr Status STATUS_BAD_SUBCOMMAND = 0xC0000445;     // sub-command outside 0 to 7
constexpr Status STATUS_BOARD_UNAVAILABLE = 0xC0000446;  // the board's shared state cannot be mapped
constexpr Status STATUS_REGISTER_READ_ONLY = 0xC0000447; // a write to a register that only reads
constexpr Status STATUS_FIFO_DIRECTION = 0xC0000448;     // FIFO data moved against the FIFO's direction
constexpr Status STATUS_BOARD_IN_USE = 0xC0000449;       // a restart while another process has the board open

// Values of remote boards: the board server could not be reached, answered too late,
// refused this client, broke off a block half way, or turned a call away because this
// client (or all of them) reached one of its limits.
constexpr Status STATUS_REMOTE_UNAVAILABLE = 0xC0000450;
constexpr Status STATUS_REMOTE_TIMEOUT = 0xC0000451;
constexpr Status STATUS_REMOTE_REFUSED = 0xC0000452;
constexpr Status STATUS_REMOTE_BROKEN = 0xC0000453;
constexpr Status STATUS_REMOTE_BUSY = 0xC0000454;

// A Status not examined on purpose; every caller says why beside the call.
constexpr void ignoreStatus(Status) {}

// The driver's own test of a result: bit 31 set means failure.
constexpr bool statusFailed(Status s) { return (s & 0x80000000u) != 0; }

// The test program's test: any bit outside bits 16 to 18 is a failure.
constexpr uint32_t STATUS_CLIENT_FAILURE_MASK = 0xFFF8FFFF;
constexpr bool statusFailedForClient(Status s) { return (s & STATUS_CLIENT_FAILURE_MASK) != 0; }
