// The node's endpoint over HTTP/1.1: the input is the whole byte stream a
// client sends on one connection (request lines, headers, chunked bodies,
// pipelined requests), checked by the bearer admission and routed to the
// real control and preview routes.
#include <cstdint>

#include "endpoint_harness.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorvex::fuzz::ServeEndpoint(quorvex::http::MemoryProtocol::Http1,
                               quorvex::fuzz::Text(data, size));
  return 0;
}
