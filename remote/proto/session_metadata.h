// How a call names its session (board_server.proto, rpc Session): the metadata key, and the
// token in 16 lowercase hex digits; and the protocol version both sides speak. Client and
// server both spell them from here.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace zam_remote {

inline constexpr char SESSION_METADATA_KEY[] = "zam-session";
// What a client's Session call says it speaks, and the server's reply (SessionReply.protocol)
// says it does: 2 since block reads are striped (rpc ReadStripe). Either side refuses another.
inline constexpr char PROTOCOL_METADATA_KEY[] = "zam-protocol";
inline constexpr uint32_t PROTOCOL_VERSION = 2;
// The most stripes one read may have (StripeRequest.stripes, 1 to this).
inline constexpr uint32_t STRIPES_MAX = 16;
inline constexpr size_t SESSION_TEXT_DIGITS = 16;

inline std::string sessionText(uint64_t session) {
    char text[SESSION_TEXT_DIGITS + 1];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(session));
    return text;
}

// The token `text` spells, or 0 (no session) when it is not exactly 16 hex digits.
inline uint64_t sessionFromText(std::string_view text) {
    if (text.size() != SESSION_TEXT_DIGITS) return 0;
    uint64_t session = 0;
    for (char c : text) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return 0;
        session = session << 4 | uint64_t(digit);
    }
    return session;
}

} // namespace zam_remote
