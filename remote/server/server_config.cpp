#include "server_config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string_view>

#include <ini.h>

namespace zamd {
namespace {

struct Reader {
    ServerConfig config;
    std::string folder;
    std::string problem;
    std::set<std::string> seen; // "section\nkey"
};

std::string inFolder(const std::string &folder, const std::string &name) {
    if (name.empty() || name.front() == '/') return name;
    return (std::filesystem::path(folder) / name).string();
}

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
constexpr ServerKey SERVER_KEYS[] = {
    {"listen", nullptr, &ServerConfig::listen},           {"zam_ini", &ServerConfig::zamIni, nullptr},
    {"certificate", &ServerConfig::certificate, nullptr}, {"key", &ServerConfig::key, nullptr},
    {"client_ca", &ServerConfig::clientCa, nullptr},
};

// The limits of what a client may make the server hold, in whole numbers of `unit`.
struct LimitKey {
    const char *name;
    uint64_t Limits::*field;
    uint64_t unit;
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
    if (key == "insecure_plaintext_on_loopback") {
        if (parseBool(value, r.config.insecurePlaintextOnLoopback)) return true;
        r.problem = std::string("bad value '") + value + "' for '" + key + "' (yes or no)";
        return false;
    }
    r.problem = "unknown key '" + key + "' in [server]";
    return false;
}

bool onClientKey(Reader &r, const std::string &label, const std::string &key, const char *value) {
    if (r.config.clients.empty() || r.config.clients.back().label != label) r.config.clients.push_back({label, {}, {}});
    AdmittedClient &client = r.config.clients.back();
    if (key == "subject") {
        client.subject = value;
        return true;
    }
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

int onEntry(void *user, const char *section, const char *name, const char *value) {
    auto &r = *static_cast<Reader *>(user);
    const std::string s = section, key = name ? name : "";
    if (!name) return 1; // a section header alone
    if (!r.seen.insert(s + "\n" + key).second) {
        r.problem = "key '" + key + "' given twice";
        return 0;
    }
    if (s == "server") return onServerKey(r, key, value) ? 1 : 0;
    if (s.starts_with("client.") && s.size() > 7) return onClientKey(r, s.substr(7), key, value) ? 1 : 0;
    r.problem = "unknown section [" + s + "]";
    return 0;
}

} // namespace

bool readServerConfig(const std::string &path, ServerConfig &config, std::string &error) {
    Reader reader;
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    reader.folder = (folder.empty() ? std::filesystem::path(".") : folder).string();
    FILE *file = std::fopen(path.c_str(), "re");
    if (!file) {
        error = path + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    const int line = ini_parse_file(file, onEntry, &reader);
    std::fclose(file);
    if (line != 0) {
        error =
            path + ":" + std::to_string(line) + ": " + (reader.problem.empty() ? "cannot be parsed" : reader.problem);
        return false;
    }
    for (const AdmittedClient &client : reader.config.clients) {
        if (client.subject.empty()) {
            error = path + ": [client." + client.label + "] names no subject";
            return false;
        }
    }
    config = std::move(reader.config);
    return true;
}

bool isLoopbackAddress(const std::string &listen) {
    std::string_view host = listen;
    if (host.starts_with("[")) {
        const size_t end = host.find(']');
        return end != std::string_view::npos && host.substr(1, end - 1) == "::1";
    }
    host = host.substr(0, host.rfind(':'));
    return host == "localhost" || host.starts_with("127.");
}

std::string transportProblem(const ServerConfig &config) {
    const bool tls = !config.certificate.empty() || !config.key.empty() || !config.clientCa.empty();
    if (tls) {
        if (config.certificate.empty() || config.key.empty() || config.clientCa.empty())
            return "TLS needs all of 'certificate', 'key' and 'client_ca'";
        return {};
    }
    if (!config.insecurePlaintextOnLoopback)
        return "no TLS files given, and plain text is refused (insecure_plaintext_on_loopback = yes allows it on the "
               "loopback only)";
    if (!isLoopbackAddress(config.listen))
        return "plain text is allowed on the loopback only, not on '" + config.listen + "'";
    return {};
}

} // namespace zamd
