// zamd's log: one line per event on standard error, each stamped with the time, except on
// the journal (JOURNAL_STREAM names standard error), which stamps lines itself.
#pragma once

#include <cstdio>
#include <string>

namespace zamd {

// Writes "2027-01-01T00:12:34.567Z zamd: LINE" (or "zamd: LINE" on the journal) to `log`.
void writeLogLine(std::FILE *log, const std::string &line);

// Whether `fd` is the stream JOURNAL_STREAM ("device:inode") names.
bool isJournalStream(int fd);

} // namespace zamd
