/*
 * Turns an ini text into a ServerConfig, reads files only after judging their owner, mode and
 * size, and decides whether the transport settings allow a start. readServerConfig loads the text
 * through readServerFile and hands it to inih, which calls onEntry for each entry; that routes by
 * section to onServerKey or onClientKey. These fill a shared Reader, and the caller's config is
 * replaced only once everything has passed. transportProblem is a later step, run on a finished
 * config.
 */
#include "server_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string_view>

#include <ini.h>

#include "unique_fd.h"

namespace zamd {
namespace {

struct Reader {
    ServerConfig config;
    std::string folder;
    // Set by the handler that refuses an entry. Still empty after a failed parse, it means inih
    // itself rejected the line, and readServerConfig then reports "cannot be parsed".
    std::string problem;
    // inih works line by line, so neither part can hold a newline and two different pairs cannot
    // join into the same string.
    std::set<std::string> seen; // "section\nkey"
};

std::string inFolder(const std::string &folder, const std::string &name) {
    // An empty value stays empty instead of becoming the folder itself, because transportProblem
    // takes an empty file name as not given. With folder /etc/zamd, tls/key.pem becomes
    // /etc/zamd/tls/key.pem.
    if (name.empty() || name.front() == '/') return name;
    return (std::filesystem::path(folder) / name).string();
}

// Matching is exact, so "Yes" is refused; `out` keeps its earlier value when the text is.
bool parseBool(std::string_view text, bool &out) {
    if (text == "yes" || text == "true" || text == "1") return out = true, true;
    if (text == "no" || text == "false" || text == "0") return out = false, true;
    return false;
}

// The keys of [server]: name and where its value goes.
struct ServerKey {
    const char *name;
    std::string ServerConfig::*path; // a file name, taken from the configuration's folder
    std::string ServerConfig::*text; // a plain value
};
// Each row sets exactly one of the two member pointers: onServerKey tests `path` and otherwise
// goes through `text` unchecked, so a row with neither would dereference null.
constexpr ServerKey SERVER_KEYS[] = {
    {"listen", nullptr, &ServerConfig::listen},           {"zam_ini", &ServerConfig::zamIni, nullptr},
    {"certificate", &ServerConfig::certificate, nullptr}, {"key", &ServerConfig::key, nullptr},
    {"client_ca", &ServerConfig::clientCa, nullptr},
};

// The connection keys of [server]: a whole number within its range.
struct CountKey {
    const char *name;
    uint32_t ServerConfig::*field;
    uint32_t least, most;
};
constexpr CountKey CONNECTION_KEYS[] = {
    {"max_connections", &ServerConfig::maxConnections, 1, 65536},
    {"max_connections_per_peer", &ServerConfig::maxConnectionsPerPeer, 1, 65536},
    {"handshake_timeout_ms", &ServerConfig::handshakeTimeoutMs, 100, 120000},
};

bool onCountKey(Reader &r, const CountKey &k, const char *value) {
    const std::string_view text = value;
    uint64_t n = 0;
    // Six digits cover the largest bound, 120000, and keep n at 999999 or less, so the sum cannot
    // overflow. Leading zeros count towards the six.
    const bool digits = !text.empty() && text.size() <= 6 && text.find_first_not_of("0123456789") == text.npos;
    for (char c : text) n = digits ? n * 10 + uint64_t(c - '0') : 0;
    if (!digits || n < k.least || n > k.most) {
        r.problem = std::string("bad value '") + value + "' for '" + k.name + "' (" + std::to_string(k.least) + " to " +
                    std::to_string(k.most) + ")";
        return false;
    }
    r.config.*k.field = uint32_t(n);
    return true;
}

// The limits of what a client may make the server hold, in whole numbers of `unit`.
struct LimitKey {
    const char *name;
    uint64_t Limits::*field;
    uint64_t unit;
    // The range is checked before multiplying by `unit`. The largest product here, 1048576 MiB, is
    // 2^40 bytes and fits in 64 bits; a transfer_mib_per_client of 64 is stored as 67108864.
    uint64_t least, most; // in units
};
constexpr uint64_t MIB = uint64_t(1) << 20;
constexpr LimitKey LIMIT_KEYS[] = {
    {"handles_per_client", &Limits::handlesPerClient, 1, 1, uint64_t(1) << 20},
    {"calls_per_client", &Limits::callsPerClient, 1, 1, 65536},
    {"transfer_mib_per_client", &Limits::bytesPerClient, MIB, 1, 65536},
    {"transfer_mib_all", &Limits::bytesInAll, MIB, 1, 1048576},
};

// Digits only, within [least, most].
bool parseCount(std::string_view text, uint64_t least, uint64_t most, uint64_t &out) {
    // Twelve digits stay far below the 64-bit limit, so the loop needs no overflow check.
    if (text.empty() || text.size() > 12) return false;
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + uint64_t(c - '0');
    }
    if (n < least || n > most) return false;
    out = n;
    return true;
}

bool onServerKey(Reader &r, const std::string &key, const char *value) {
    // Only checks and splits the address into listenAt; control then falls through to SERVER_KEYS,
    // which stores the text as written, so that the two fields agree and messages can quote it.
    if (key == "listen") {
        std::string why;
        if (!zam_remote::splitHostPort(value, r.config.listenAt, why)) {
            r.problem = std::string("bad value '") + value + "' for 'listen' (host:port, port 0 to 65535): " + why;
            return false;
        }
    }
    // Set even for an empty value, which therefore also turns off the default of readServerConfig.
    if (key == "zam_ini") r.config.zamIniNamed = true;
    for (const LimitKey &k : LIMIT_KEYS) {
        if (key != k.name) continue;
        uint64_t n = 0;
        if (parseCount(value, k.least, k.most, n)) {
            r.config.limits.*k.field = n * k.unit;
            return true;
        }
        r.problem = std::string("bad value '") + value + "' for '" + key + "' (" + std::to_string(k.least) + " to " +
                    std::to_string(k.most) + ")";
        return false;
    }
    for (const ServerKey &k : SERVER_KEYS) {
        if (key != k.name) continue;
        if (k.path)
            r.config.*k.path = inFolder(r.folder, value);
        else
            r.config.*k.text = value;
        return true;
    }
    for (const CountKey &k : CONNECTION_KEYS)
        if (key == k.name) return onCountKey(r, k, value);
    if (key == "insecure_plaintext_on_loopback") {
        if (parseBool(value, r.config.insecurePlaintextOnLoopback)) return true;
        r.problem = std::string("bad value '") + value + "' for '" + key + "' (yes or no)";
        return false;
    }
    r.problem = "unknown key '" + key + "' in [server]";
    return false;
}

bool onClientKey(Reader &r, const std::string &label, const std::string &key, const char *value) {
    // A new client starts whenever the label differs from the last one, so a client's keys must
    // stand together. If [client.a] is resumed after [client.b], it makes a second entry; as
    // `subject` may be given only once, one of the two lacks it and readServerConfig refuses the
    // file.
    if (r.config.clients.empty() || r.config.clients.back().label != label) r.config.clients.push_back({label, {}, {}});
    AdmittedClient &client = r.config.clients.back();
    if (key == "subject") {
        client.subject = value;
        return true;
    }
    // Left out, access stays at the ReadOnly default.
    if (key == "access") {
        if (std::strcmp(value, "full") == 0)
            client.access = Access::Full;
        else if (std::strcmp(value, "read-only") == 0)
            client.access = Access::ReadOnly;
        else {
            r.problem = std::string("bad value '") + value + "' for 'access' (full or read-only)";
            return false;
        }
        return true;
    }
    r.problem = "unknown key '" + key + "' in [client." + label + "]";
    return false;
}

// inih takes nonzero as accepted and zero as an error on this line, the reverse of a Unix exit
// status.
int onEntry(void *user, const char *section, const char *name, const char *value) {
    auto &r = *static_cast<Reader *>(user);
    const std::string s = section, key = name ? name : "";
    if (!name) return 1; // a section header alone
    if (!r.seen.insert(s + "\n" + key).second) {
        r.problem = "key '" + key + "' given twice";
        return 0;
    }
    if (s == "server") return onServerKey(r, key, value) ? 1 : 0;
    // "client." is 7 characters, so [client.] with no label falls through to the unknown sections.
    if (s.starts_with("client.") && s.size() > 7) return onClientKey(r, s.substr(7), key, value) ? 1 : 0;
    r.problem = "unknown section [" + s + "]";
    return 0;
}

} // namespace

bool readServerConfig(const std::string &path, ServerConfig &config, std::string &error) {
    Reader reader;
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // A bare file name has no parent path; "." stands in for it.
    reader.folder = (folder.empty() ? std::filesystem::path(".") : folder).string();
    std::string text;
    if (!readServerFile(path, ServerFile::Configuration, text, error)) return false;
    const int line = ini_parse_string(text.c_str(), onEntry, &reader);
    if (line != 0) {
        error =
            path + ":" + std::to_string(line) + ": " + (reader.problem.empty() ? "cannot be parsed" : reader.problem);
        return false;
    }
    // Checked after the parse, since a subject may follow the client's other keys.
    for (const AdmittedClient &client : reader.config.clients) {
        if (client.subject.empty()) {
            error = path + ": [client." + client.label + "] names no subject";
            return false;
        }
    }
    // Unnamed, the boards are those of the zam.ini beside this file (none there: the built-in board).
    if (!reader.config.zamIniNamed) reader.config.zamIni = inFolder(reader.folder, "zam.ini");
    config = std::move(reader.config);
    return true;
}

namespace {

std::string modeText(mode_t mode) {
    char text[8];
    // The mask drops the file type bits: 0100664 is shown as 0664.
    std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

} // namespace

bool readServerFile(const std::string &path, ServerFile kind, std::string &text, std::string &error) {
    // Non-blocking, so that a named pipe cannot hold the open up; judged before any read.
    const int noFollow = kind == ServerFile::Configuration ? O_NOFOLLOW : 0;
    kernel::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | noFollow));
    struct stat status {};
    if (!fd && errno == ELOOP) {
        error = path + ": refused: a symbolic link";
        return false;
    }
    // Judging the open descriptor, not the path, means the file checked is the file read, even if
    // the path is replaced meanwhile.
    if (!fd || ::fstat(fd.get(), &status) != 0) {
        error = path + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        error = path + ": cannot be read: not a regular file";
        return false;
    }
    const uid_t user = ::geteuid();
    if (status.st_uid != user && status.st_uid != 0) {
        error = path + ": refused: owned by user " + std::to_string(status.st_uid) + ", not by this user (" +
                std::to_string(user) + ") or root";
        return false;
    }
    // Applies to every kind of file: 0644 passes here, 0664 does not. A private key at 0644 fails
    // the next check.
    if (status.st_mode & (S_IWGRP | S_IWOTH)) {
        error = path + ": refused: writable by group or others (mode " + modeText(status.st_mode) + ")";
        return false;
    }
    // As ssh refuses an unprotected key: a key others may read is no secret.
    if (kind == ServerFile::PrivateKey && (status.st_mode & (S_IRWXG | S_IRWXO))) {
        error = path + ": refused: a private key open to group or others (mode " + modeText(status.st_mode) +
                "; chmod 600 it)";
        return false;
    }
    constexpr off_t MOST_BYTES = off_t(1) << 20;
    if (status.st_size > MOST_BYTES) {
        error = path + ": refused: larger than " + std::to_string(MOST_BYTES) + " bytes";
        return false;
    }
    text.assign(size_t(status.st_size), '\0');
    size_t filled = 0;
    // One read may return less than asked, so it repeats from `filled`; a read interrupted by a
    // signal is simply tried again.
    while (filled < text.size()) {
        const ssize_t got = ::read(fd.get(), text.data() + filled, text.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = path + ": cannot be read: " + std::strerror(errno);
            return false;
        }
        // The file has shrunk since fstat; the resize below cuts off the unused zero bytes. Bytes
        // added since are not read.
        if (got == 0) break;
        filled += size_t(got);
    }
    text.resize(filled);
    return true;
}

std::string transportProblem(const ServerConfig &config, std::vector<zam_remote::ResolvedAddress> &listenOn,
                             zam_remote::Resolver resolve) {
    // One TLS file is enough to choose TLS, so a half-filled set is an error and never falls back
    // to plain text, even where insecure_plaintext_on_loopback is yes.
    const bool tls = !config.certificate.empty() || !config.key.empty() || !config.clientCa.empty();
    if (tls) {
        if (config.certificate.empty() || config.key.empty() || config.clientCa.empty())
            return "TLS needs all of 'certificate', 'key' and 'client_ca'";
        std::string why;
        if (!resolve(config.listenAt.host, config.listenAt.port, listenOn, why)) return "cannot listen: " + why;
        return {};
    }
    if (!config.insecurePlaintextOnLoopback)
        return "no TLS files given, and plain text is refused (insecure_plaintext_on_loopback = yes allows it on the "
               "loopback only)";
    if (std::string why = zam_remote::loopbackProblem(config.listenAt.host, config.listenAt.port, listenOn, resolve);
        !why.empty())
        return "plain text is allowed on the loopback only, not on '" + config.listen + "': " + why;
    return {};
}

} // namespace zamd
