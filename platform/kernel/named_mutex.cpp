#include "named_mutex.h"

#include <cerrno>
#include <mutex>
#include <new>
#include <pthread.h>
#include <unistd.h>
#include <vector>

#include "object_name.h"
#include "private_folder.h"
#include "shared_area.h"

namespace kernel {
namespace {

// Escaping never emits '~', so this object cannot be a plain area's.
constexpr std::string_view kMutexSuffix = "~mutex";

struct MutexInitFailed {};

void initialiseMutex(void *data, size_t) {
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) throw MutexInitFailed{};
    const bool ready = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
                       pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
                       pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                       pthread_mutex_init(static_cast<pthread_mutex_t *>(data), &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    // Thrown to the area, which removes the object rather than publish a dead mutex.
    if (!ready) throw MutexInitFailed{};
}

// Areas of mutexes whose handle went while another thread held them: kept reachable,
// never unmapped.
void keepForTheProcess(std::unique_ptr<SharedArea> area) {
    static std::mutex guard;
    static auto *kept = new std::vector<std::unique_ptr<SharedArea>>;
    try {
        std::lock_guard lock(guard);
        kept->push_back(std::move(area));
    } catch (...) {
        (void)area.release();
    }
}

} // namespace

NamedMutex::NamedMutex(std::unique_ptr<SharedArea> area, bool created)
    : area_(std::move(area)), created_(created) {}

std::unique_ptr<NamedMutex> NamedMutex::open(std::string_view name, std::string *problem) {
    try {
        std::string fileName = detail::objectFileName(name, kMutexSuffix);
        if (fileName.empty()) {
            detail::report(problem, std::string(name), "out of memory");
            return nullptr;
        }
        auto area = SharedArea::openFile(std::move(fileName), sizeof(pthread_mutex_t), initialiseMutex,
                                         SharedArea::Lifetime::WhileOpen, problem);
        if (!area) return nullptr;
        const bool created = area->created();
        auto *mutex = new (std::nothrow) NamedMutex(std::move(area), created);
        if (!mutex) detail::report(problem, std::string(name), "out of memory");
        return std::unique_ptr<NamedMutex>(mutex);
    } catch (...) {
        detail::report(problem, std::string(name), "out of memory");
        return nullptr;
    }
}

NamedMutex::~NamedMutex() {
    const pthread_t owner = ownerThread_.load(std::memory_order_relaxed);
    if (depth_ > 0 && owner == pthread_self()) {
        while (depth_ > 0) unlock();
    } else if (owner != kNoThread) {
        // Another thread holds it through this object: its robust list points into the
        // mapping, and others still rely on the object. Keep both for the process's life.
        keepForTheProcess(std::move(area_));
    }
}

void NamedMutex::lock() {
    auto *mutex = static_cast<pthread_mutex_t *>(area_->data());
    const int result = pthread_mutex_lock(mutex);
    if (result == EOWNERDEAD) {
        // Its owner died holding it: make it consistent before anything can unlock it, or
        // it is unusable for everyone. This thread now holds it once.
        pthread_mutex_consistent(mutex);
        ownerThread_.store(pthread_self(), std::memory_order_relaxed);
        depth_ = 1;
        return;
    }
    if (result != 0) return; // not acquired (unrecoverable); the caller goes on regardless
    const pthread_t self = pthread_self();
    if (ownerThread_.load(std::memory_order_relaxed) == self) {
        ++depth_;
    } else {
        ownerThread_.store(self, std::memory_order_relaxed);
        depth_ = 1;
    }
}

void NamedMutex::unlock() {
    auto *mutex = static_cast<pthread_mutex_t *>(area_->data());
    if (ownerThread_.load(std::memory_order_relaxed) == pthread_self() && depth_ > 0) {
        if (--depth_ == 0) ownerThread_.store(kNoThread, std::memory_order_relaxed);
    }
    pthread_mutex_unlock(mutex);
}

} // namespace kernel
