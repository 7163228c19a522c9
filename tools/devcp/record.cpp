/*
 * Appends each call to a file as one line of JSON: Open creates the Recorder that owns the stream,
 * Add builds and writes the line, and the destructor closes the stream.
 */
#include "record.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/json.h"

namespace quorvex::devcp {

namespace {

base::json::Value body(std::string_view type, std::string_view bytes) {
  base::json::Value b = {{"type", type}, {"length", bytes.size()}};
  // Judged by the bytes, not the declared type: a JSON body sent under
  // another type is still checked against the contract.
  if (!bytes.empty()) {
    if (auto doc = base::json::Parse(bytes)) b["json"] = std::move(*doc);
  }
  return b;
}

}  // namespace

base::Result<std::unique_ptr<Recorder>> Recorder::Open(const std::string& path) {
  // Append mode keeps earlier records; "e" stops child processes from inheriting the descriptor
  // across exec.
  std::FILE* f = std::fopen(path.c_str(), "ae");
  if (f == nullptr) return base::Failf("record file {}: {}", path, std::strerror(errno));
  return std::unique_ptr<Recorder>(new Recorder(f));
}

Recorder::~Recorder() { std::fclose(f_); }

void Recorder::Add(const RecordedCall& c) {
  base::json::Value line = {{"direction", c.direction},
                            {"method", c.method},
                            {"path", c.path},
                            {"status", c.status},
                            {"request", body(c.requestType, c.requestBody)},
                            {"response", body(c.responseType, c.responseBody)}};
  // Indent -1 keeps the record on one line; replace turns invalid UTF-8 into U+FFFD, where the
  // default handler would throw.
  std::string text = line.dump(-1, ' ', false, base::json::Value::error_handler_t::replace) + "\n";
  // Locked only once the text is built, and held through the flush so that concurrent records
  // don't interleave.
  std::lock_guard lk(mu_);
  std::fwrite(text.data(), 1, text.size(), f_);
  std::fflush(f_);
}

}  // namespace quorvex::devcp
