// What the shell's tests know of their cancellable side driver, libzamtest_cancellable.so.
#pragma once

#include <cstdint>

#include "zam.h"

constexpr uint32_t CANCELLABLE_CMD_WAIT_FOREVER = 1; // returns only by cancellation
constexpr uint32_t CANCELLABLE_CMD_ANSWER = 2;       // answers STATUS_SUCCESS at once
constexpr uint32_t CANCELLABLE_CMD_WAIT_FOR_GO = 3;  // answers STATUS_SUCCESS once cancellableDriverGo() ran

// Looked up with dlsym: the calls that reached WAIT_FOREVER, and the modules cleaned up.
extern "C" ZAM_EXPORT int cancellableDriverWaiting();
extern "C" ZAM_EXPORT int cancellableDriverCleanups();
extern "C" ZAM_EXPORT int cancellableDriverGo();
using CancellableDriverCountFn = int (*)();
