#pragma once
// The node's HTTPS endpoint with its real routes (the agent's control
// routes behind a fake agent, the preview routes over a fixed desired state
// and an ffmpeg that cannot start), served on loopback, and a TLS client
// that sends one input per connection. The client resumes its TLS 1.2
// session, so a connection costs no public-key operation; the server sees
// the input's bytes exactly as they are.
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvex::fuzz {

// Serves once per process, then sends bytes on a fresh connection with the
// given ALPN protocol ("http/1.1" or "h2") and reads what comes back until
// the server closes or stays silent for a moment.
void SendToEndpoint(std::string_view alpn, std::string_view bytes);

// The bearer token the endpoint accepts.
inline constexpr std::string_view kNodeSecret = "fuzz-node-secret";

}  // namespace quorvex::fuzz
