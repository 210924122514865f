// The zam.ini reader on any file content: it must answer either boards that keep the
// documented limits or one line naming the file, never crash, hang or leak.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "board_config.h"
#include "zam_config.h"

namespace {

[[noreturn]] void broken(const char *what, const std::string &detail) {
    std::fprintf(stderr, "zam.ini reader: %s: %s\n", what, detail.c_str());
    std::abort();
}

// One private file (mode 0600, as mkstemp makes it), rewritten for every input.
struct ScratchFile {
    std::string path;
    int fd = -1;

    ScratchFile() {
        const char *dir = std::getenv("TMPDIR");
        path = std::string(dir && *dir ? dir : "/tmp") + "/fuzz_zam_config_XXXXXX";
        fd = ::mkstemp(path.data());
        if (fd < 0) broken("cannot create a scratch file", path);
    }
    ~ScratchFile() {
        ::unlink(path.c_str());
        ::close(fd);
    }

    void write(const uint8_t *data, size_t size) {
        if (::ftruncate(fd, 0) != 0) broken("cannot truncate", path);
        size_t done = 0;
        while (done < size) {
            ssize_t n = ::pwrite(fd, data + done, size - done, off_t(done));
            if (n <= 0) broken("cannot write", path);
            done += size_t(n);
        }
    }
};

// Side drivers are loaded as lib<name>.so from the shell's own folder only.
constexpr char PLAIN_NAME_CHARACTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";

void checkAccepted(const std::vector<board::BoardConfig> &boards) {
    std::set<uint32_t> numbers;
    for (const board::BoardConfig &b : boards) {
        if (b.name.empty() || b.name.size() > 127) broken("board name of a bad length", b.name);
        if (!numbers.insert(b.number).second) broken("board number given twice", std::to_string(b.number));
        for (const std::string &driver : b.drivers)
            if (driver.empty() || driver.find_first_not_of(PLAIN_NAME_CHARACTERS) != std::string::npos)
                broken("accepted a driver name that is not plain", driver);
        std::string fault = board::validateBoard(b);
        if (!fault.empty()) broken("accepted a board that does not validate", fault);
    }
}

void checkRefused(const std::string &path, const std::vector<board::BoardConfig> &boards, const std::string &error) {
    if (!boards.empty()) broken("refused but kept boards", error);
    if (error.rfind(path + ":", 0) != 0) broken("message does not start with the file name", error);
    if (error.find('\n') != std::string::npos) broken("message of more than one line", error);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static ScratchFile file;
    file.write(data, size);
    std::vector<board::BoardConfig> boards;
    std::string error;
    if (zam::readConfigFile(file.path, boards, error)) {
        // A NUL byte would hide what follows it on its line: such a file is never accepted.
        if (std::memchr(data, 0, size)) broken("accepted a file with a NUL byte", file.path);
        checkAccepted(boards);
    } else
        checkRefused(file.path, boards, error);
    return 0;
}
