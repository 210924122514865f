/*
 * Writes each event as one flushed line and lets the stream's identity decide whether it carries a
 * time stamp.
 */
#include "log_line.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace zamd {

bool isJournalStream(int fd) {
    const char *stream = std::getenv("JOURNAL_STREAM");
    uintmax_t device = 0, inode = 0;
    if (!stream || std::sscanf(stream, "%" SCNuMAX ":%" SCNuMAX, &device, &inode) != 2) return false;
    struct stat status {};
    return ::fstat(fd, &status) == 0 && uintmax_t(status.st_dev) == device && uintmax_t(status.st_ino) == inode;
}

void writeLogLine(std::FILE *log, const std::string &line) {
    // One lock for every writer of the log, so that no line is torn by another.
    static std::mutex mutex;
    // Settled at the first call and kept, so every call has to pass the same log.
    static const bool journal = isJournalStream(::fileno(log));
    std::lock_guard lock(mutex);
    if (journal) {
        std::fprintf(log, "zamd: %s\n", line.c_str());
    } else {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        tm utc{};
        ::gmtime_r(&now.tv_sec, &utc);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
        // Nanoseconds are cut, not rounded, to three padded digits: 7,900,000 gives 007.
        std::fprintf(log, "%s.%03ldZ zamd: %s\n", stamp, now.tv_nsec / 1000000, line.c_str());
    }
    std::fflush(log);
}

} // namespace zamd
