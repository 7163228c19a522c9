#pragma once
// Turns a handler's answer into what goes on the wire: the static-file
// responder (Range, If-Range, If-Modified-Since, If-Unmodified-Since on the
// file's modification time), the framing headers (Date, Content-Length) and
// the rules for bodiless answers (HEAD, 1xx, 204, 304). Runs on a worker
// thread, since it touches the file system.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/server_message.h"

namespace quorvex::http {

// An open file descriptor, closed with its last owner.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Bytes [offset, offset+length) of an open file.
struct FileSlice {
  std::shared_ptr<OpenFile> file;
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

struct WireResponse {
  int status = 200;
  HeaderFields headers;  // Content-Length included when the length is known
  std::string body;      // when file is empty
  std::optional<FileSlice> file;
  bool headOnly = false;  // HEAD: headers as for GET, no body bytes
};

WireResponse PrepareResponse(const ServerRequest& req, ServerResponse resp);

// Reads up to n bytes of the slice starting at pos (relative to the slice).
// Returns the count read, 0 at the slice end, -1 on a read error.
ssize_t ReadSlice(const FileSlice& s, std::int64_t pos, char* buf, size_t n);

}  // namespace quorvex::http
