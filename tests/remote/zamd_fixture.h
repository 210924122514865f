// A zamd of the test's own (zamd_process.h), reached by gRPC clients of the test's own.
#pragma once

#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "proto/board_server.grpc.pb.h"
#include "zamd_process.h"

namespace remote_test {

namespace pb = zam::remote::v1;

class Zamd : public ZamdProcess {
public:
    using ZamdProcess::ZamdProcess;

    // A channel as `client` (its certificate and key, the test CA as the server's root).
    std::shared_ptr<grpc::Channel> channel(const std::string &client) const;
    // A channel with no client certificate at all.
    std::shared_ptr<grpc::Channel> channelWithoutCertificate() const;
    std::unique_ptr<pb::BoardServer::Stub> stub(const std::string &client) const {
        return pb::BoardServer::NewStub(channel(client));
    }
};

// A channel to the zamd on the loopback's `port` as `client`, with the certificates a
// ZamdProcess made in `folder`.
std::shared_ptr<grpc::Channel> channelTo(const std::string &folder, int port, const std::string &client);

// A context with a deadline, so a test never waits on a server for long.
std::unique_ptr<grpc::ClientContext> contextWithDeadline(int seconds = 10);

} // namespace remote_test
