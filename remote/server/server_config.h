// zamd's configuration: where it listens, the boards it serves, its TLS files and the
// clients it admits, read with inih.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client_limits.h"
#include "net/host_address.h"

namespace zamd {

enum class Access { Full, ReadOnly };

struct AdmittedClient {
    std::string label;   // [client.<label>]
    std::string subject; // the certificate subject, as the TLS layer reports it
    Access access = Access::ReadOnly;
};

struct ServerConfig {
    std::string listen = "127.0.0.1:50551";
    zam_remote::HostPort listenAt{"127.0.0.1", 50551};
    std::string zamIni;       // the named one, or the configuration folder's zam.ini
    bool zamIniNamed = false; // named by the configuration: then it must be there
    std::string certificate;  // PEM: the server's certificate chain
    std::string key;          // PEM: its private key (never printed)
    std::string clientCa;     // PEM: the CA that signs client certificates
    bool insecurePlaintextOnLoopback = false;
    std::vector<AdmittedClient> clients;
    // Connections held at once, in all and from one peer address (what is over either is
    // closed as soon as accepted), and how long one may take to finish its TLS handshake.
    uint32_t maxConnections = 512;
    uint32_t maxConnectionsPerPeer = 128;
    uint32_t handshakeTimeoutMs = 5000;
    Limits limits;
};

// What a file of zamd's own is, for the checks it must pass before it is read.
enum class ServerFile { Configuration, Certificate, PrivateKey };

// Reads one of zamd's files after judging the file opened: a regular file (for the
// configuration, not reached through a symbolic link) of this user or root, writable by no
// one else; a private key readable by no one else either. False with one line of why.
bool readServerFile(const std::string &path, ServerFile kind, std::string &text, std::string &error);

// Reads `path`. Relative file names in it are taken from the configuration file's folder.
// On any fault: false, and `error` holds one line naming the file, the line and what is wrong.
bool readServerConfig(const std::string &path, ServerConfig &config, std::string &error);

// Names the one problem that keeps the server from starting with `config`, or empty, with
// the addresses to listen on in `listenOn`: plain text is refused unless every address
// `listen` resolves to is on the loopback, and TLS needs all three files.
std::string transportProblem(const ServerConfig &config, std::vector<zam_remote::ResolvedAddress> &listenOn,
                             zam_remote::Resolver resolve = zam_remote::resolveHost);

} // namespace zamd
