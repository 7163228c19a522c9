// The node's endpoint over HTTP/2: the input is the frames a client sends
// after the connection preface (which is added here), read by the server's
// nghttp2 session and routed to the real control and preview routes.
#include <cstdint>
#include <string>

#include "endpoint_harness.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  bytes += quorvex::fuzz::Text(data, size);
  quorvex::fuzz::ServeEndpoint(quorvex::http::MemoryProtocol::Http2, bytes);
  return 0;
}
