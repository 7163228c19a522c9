#pragma once
// The node's endpoint with its real routes (the agent's control routes
// behind a fake agent, the preview routes over a fixed desired state and an
// ffmpeg that cannot start) and its bearer admission, served from memory:
// one input is the whole of what a client sends on one connection.
#include <string_view>

#include "http/server_memory.h"

namespace quorvex::fuzz {

// Serves bytes as one connection speaking proto; aborts when the server
// leaves the connection open after the client has closed it.
void ServeEndpoint(http::MemoryProtocol proto, std::string_view bytes);

// The bearer token the endpoint accepts.
inline constexpr std::string_view kNodeSecret = "fuzz-node-secret";

}  // namespace quorvex::fuzz
