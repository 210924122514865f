// A zamd of the test's own: certificates made by scripts/make-test-certs.sh, a configuration
// in a temporary folder, the server started as a child process and stopped with SIGTERM.
#pragma once

#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "proto/board_server.grpc.pb.h"
#include "scoped_object_namespace.h"

namespace remote_test {

namespace pb = zam::remote::v1;

std::string readText(const std::string &path);

class Zamd {
public:
    // `clients` is the [client.*] part of the configuration; certificates are made in
    // `folder()` for alice, bob and carol by one CA, and for mallory by another.
    explicit Zamd(const std::string &clients, const std::string &serverKeys = {});
    ~Zamd();
    Zamd(const Zamd &) = delete;
    Zamd &operator=(const Zamd &) = delete;

    bool running() const { return port_ != 0; }
    int port() const { return port_; }
    const std::string &folder() const { return folder_; }
    std::string log() const { return readText(folder_ + "/zamd.log"); }

    // SIGTERM, then the exit status (or -1 when it did not stop in time and was killed).
    int stop();

    // A channel as `client` (its certificate and key, the test CA as the server's root).
    std::shared_ptr<grpc::Channel> channel(const std::string &client) const;
    // A channel with no client certificate at all.
    std::shared_ptr<grpc::Channel> channelWithoutCertificate() const;
    std::unique_ptr<pb::BoardServer::Stub> stub(const std::string &client) const {
        return pb::BoardServer::NewStub(channel(client));
    }

private:
    test_support::ScopedObjectNamespace namespace_{"zamd"};
    std::string folder_;
    int pid_ = -1;
    int port_ = 0;
};

// A context with a deadline, so a test never waits on a server for long.
std::unique_ptr<grpc::ClientContext> contextWithDeadline(int seconds = 10);

} // namespace remote_test
