// The one guard at the C boundary: every export of libzam.so and of a side driver runs its
// body through guarded(), so that no exception leaves it. Internal to the libraries, not
// installed: a client of the shell never sees an exception to guard against.
#pragma once

#include <cxxabi.h>

#include <type_traits>

// Runs `body` and answers its result; any exception answers `onException` instead.
// glibc's forced unwind (pthread_cancel, pthread_exit) is not an exception to answer: it
// must go on, or glibc aborts the process. A forced unwind carries no object, so the
// reference its catch clause binds is null: that binding is the language's own idiom, not a
// fault for UBSan's null check to report.
template <typename Body>
__attribute__((no_sanitize("null"))) inline std::invoke_result_t<Body &>
guarded(Body &&body, std::invoke_result_t<Body &> onException) {
    try {
        return body();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        return onException;
    }
}
