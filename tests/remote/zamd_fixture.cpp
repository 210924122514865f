/*
 * Builds TLS channels to a zamd on localhost from the PEM files in its folder; CreateChannel
 * connects lazily, so a refused certificate shows only once a call is made.
 */
#include "zamd_fixture.h"

#include <chrono>

namespace remote_test {

std::shared_ptr<grpc::Channel> channelTo(const std::string &folder, int port, const std::string &client) {
    // Only the client's own pair moves: mallory's key is folder/other/mallory.key, while the root
    // stays folder/ca.crt.
    const std::string base = client == "mallory" ? folder + "/other/" : folder + "/";
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = readText(folder + "/ca.crt");
    options.pem_private_key = readText(base + client + ".key");
    options.pem_cert_chain = readText(base + client + ".crt");
    return grpc::CreateChannel("localhost:" + std::to_string(port), grpc::SslCredentials(options));
}

std::shared_ptr<grpc::Channel> Zamd::channel(const std::string &client) const {
    return channelTo(folder(), port(), client);
}

std::shared_ptr<grpc::Channel> Zamd::channelWithoutCertificate() const {
    // Key and chain stay empty, so the handshake offers no client certificate.
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = readText(folder() + "/ca.crt");
    return grpc::CreateChannel("localhost:" + std::to_string(port()), grpc::SslCredentials(options));
}

std::unique_ptr<grpc::ClientContext> contextWithDeadline(int seconds) {
    auto context = std::make_unique<grpc::ClientContext>();
    // The deadline is absolute and runs from here, not from the call's start; a context serves one
    // call only.
    context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
    return context;
}

} // namespace remote_test
