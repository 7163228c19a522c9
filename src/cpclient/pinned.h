#pragma once
#include <memory>
#include <string>

#include "base/error.h"
#include "http/client.h"

namespace quorvex::cpclient {

// The transport every call to the control plane (and every asset download)
// goes through. With a CA file, exactly the certificates of that file are
// trusted, with TLS 1.2 or later; with an empty path, the system's roots.
// Errors: "cpclient: read CA pin <path>: <cause>", "cpclient: CA pin <path>
// has no valid certificate".
base::Result<std::shared_ptr<http::RoundTripper>> PinnedTransport(const std::string& caFile);

}  // namespace quorvex::cpclient
