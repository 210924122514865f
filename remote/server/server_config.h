// zamd's configuration: where it listens, the boards it serves, its TLS files and the
// clients it admits, read with inih.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zamd {

enum class Access { Full, ReadOnly };

struct AdmittedClient {
    std::string label;   // [client.<label>]
    std::string subject; // the certificate subject, as the TLS layer reports it
    Access access = Access::ReadOnly;
};

struct ServerConfig {
    std::string listen = "127.0.0.1:50551";
    std::string zamIni = "zam.ini";
    std::string certificate; // PEM: the server's certificate chain
    std::string key;         // PEM: its private key (never printed)
    std::string clientCa;    // PEM: the CA that signs client certificates
    bool insecurePlaintextOnLoopback = false;
    std::vector<AdmittedClient> clients;
    // The bytes of block reads held at once, every client's together: a block is read from the
    // board whole, and held until it has been sent.
    uint64_t blockBytesHeld = uint64_t(1) << 30;
};

// Reads `path`. Relative file names in it are taken from the configuration file's folder.
// On any fault: false, and `error` holds one line naming the file, the line and what is wrong.
bool readServerConfig(const std::string &path, ServerConfig &config, std::string &error);

// True for an address on the loopback: 127.0.0.0/8, [::1], localhost.
bool isLoopbackAddress(const std::string &listen);

// Names the one problem that keeps the server from starting with `config`, or empty:
// plain text is refused off the loopback, and TLS needs all three files.
std::string transportProblem(const ServerConfig &config);

} // namespace zamd
