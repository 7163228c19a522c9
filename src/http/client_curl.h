#pragma once
// The libcurl transport.
//
// One driver thread owns a curl multi handle and runs every transfer of the
// transport; callers hand requests to it and wait on their own thread, where
// the body callback runs. Body bytes are passed through a small per-request
// buffer: when it is full the transfer is paused until the caller has
// drained it, so a slow consumer costs memory of one buffer, never of the
// body. One multi handle gives one connection pool, HTTP/2 multiplexing
// across callers, and an idle-connection bound that holds for the whole
// transport (libcurl's shared connection cache is not safe across threads,
// hence one driver rather than a multi handle per caller).
//
// Cancellation: the request's context wakes the driver (curl_multi_wakeup),
// which drops the transfer at once; the caller returns without waiting for it.
#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/client.h"

namespace quorvex::http {

struct TransportOptions {
  // PEM certificates that are the only trusted roots, TLS 1.2 or later.
  // Empty: the system's roots.
  std::string caPEM;
  long maxIdleConns = 16;
  std::chrono::seconds idleTimeout{90};
  std::chrono::seconds connectTimeout{10};  // TCP connect plus TLS handshake
  // HTTP/1.1 only instead of HTTP/2 where the server offers it.
  bool http1Only = false;
  // Bytes of body held for a caller before the transfer is paused.
  std::size_t bufferLimit = 256 * 1024;
};

// Starts the transport's driver thread; it ends when the last reference to
// the transport is dropped.
base::Result<std::shared_ptr<RoundTripper>> NewTransport(const TransportOptions& opts);

// The certificates of a PEM text that parse, as PEM again (blocks of other
// types and broken certificates left out); empty when there is none.
std::string ValidPEMCertificates(std::string_view pem);

}  // namespace quorvex::http
