/*
 * Picks the answer a node call gets while a fault is set. Answer reads the mode word first, then
 * tries the faults that fit every call, and last those that spoil the desired document. Nothing is
 * kept between calls, so editing the file takes effect on the next one.
 */
#include "fault.h"

#include <fstream>

#include "contract/desired.h"

namespace quorvex::devcp {

namespace {

// Extraction skips whitespace, so a trailing newline does not matter; a file that cannot be opened
// leaves the word empty.
std::string readMode(const std::string& path) {
  std::ifstream in(path);
  std::string mode;
  in >> mode;
  return mode;
}

http::ServerResponse document(std::string body) {
  http::ServerResponse r;
  r.headers.Set("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

}  // namespace

std::optional<http::ServerResponse> FaultFile::Answer(const http::ServerRequest& req,
                                                      const std::string* realDesired) const {
  const std::string mode = readMode(path_);
  if (mode.empty()) return std::nullopt;
  if (mode == "500" || mode == "503") {
    return http::TextError(std::stoi(mode), "fault: " + mode);
  }
  if (mode == "redirect-http") {
    http::ServerResponse r;
    // 307 makes a client that follows it repeat the same method and body.
    r.status = 307;
    r.headers.Set(
        "Location",
        "http://" + std::string(req.headers.Get("Host").value_or("127.0.0.1")) + req.target);
    return r;
  }
  // Calls for anything but the document are served normally from here on, even under an unknown
  // word.
  if (realDesired == nullptr) return std::nullopt;
  if (mode == "garbage") return document("\x89PNG\r\n\x1a\n not a document {{{");
  if (mode == "truncated") return document(realDesired->substr(0, realDesired->size() / 2));
  if (mode == "oversized") {
    // Valid JSON, one byte longer than a node takes.
    std::string body = *realDesired;
    body.resize(contract::kDesiredMaxBytes + 1, ' ');
    return document(std::move(body));
  }
  return http::TextError(500, "fault: unknown mode " + mode);
}

}  // namespace quorvex::devcp
