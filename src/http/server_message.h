#pragma once
// What a server handler sees and answers: one request in (method, path,
// query, headers, body) and one response out (status, headers, and either a
// body held in memory or a file served with Range and conditional requests).
// HTTP/1.1 and HTTP/2 requests look the same here.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace quorvex::http {

// Header fields in arrival order; names compare without regard to case.
class HeaderFields {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value of name, or nullopt.
  std::optional<std::string_view> Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  void Add(std::string name, std::string value);
  // Replaces every value of name by one.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

struct ServerRequest {
  std::string method;
  std::string target;    // as sent: escaped path and query
  std::string path;      // percent-decoded path
  std::string rawQuery;  // after '?', still escaped
  HeaderFields headers;
  std::string body;
  std::string remoteAddr;  // "ip:port"
  int protoMajor = 1;      // 1 or 2
  // Ends when the client goes away (connection closed, stream reset) or the
  // server gives up waiting at shutdown; long handlers should watch it.
  base::Context ctx = base::Context::Background();
};

// A file answered by the server's static-file responder: byte ranges,
// If-Modified-Since / If-Unmodified-Since / If-Range on the modification
// time. The content type comes from the response headers, as set by the
// handler. The file is streamed, never read whole. Only regular files are
// served (anything else is 404), opened without blocking, so a FIFO planted
// under the name cannot stall the server.
struct FileBody {
  std::string path;
  // When set, path is relative to root and must stay inside it after every
  // link is resolved ("..", absolute or escaping symlinks: 404).
  std::string root;
  // When set, a file that cannot be opened or examined, whatever the
  // reason, answers 404 like a missing one.
  bool errorsAreNotFound = false;
};

struct ServerResponse {
  int status = 200;
  HeaderFields headers;
  std::string body;
  std::optional<FileBody> file;  // when set, body is ignored
};

using Handler = std::function<ServerResponse(ServerRequest&)>;

// A plain-text answer: message and a line feed, "text/plain;
// charset=utf-8", nosniff; how every error of the node's endpoint looks.
ServerResponse TextError(int status, std::string_view message);
// The router's answer for a path nothing serves: 404 "404 page not found".
ServerResponse NotFound();
// A redirect to location with status code, in the standard form (an HTML
// link in the body of a GET).
ServerResponse Redirect(const ServerRequest& req, std::string location, int status);
// A file answer with the given content type.
ServerResponse ServeFile(std::string path, std::string contentType);
// The same for rel inside root (see FileBody::root).
ServerResponse ServeFileBeneath(std::string root, std::string rel, std::string contentType);

// Reason phrase of a status code ("Not Found"), empty when unknown.
std::string_view StatusText(int status);

// IMF-fixdate, as in "Date" and "Last-Modified".
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);
// Accepts IMF-fixdate, RFC 850 and asctime forms; nullopt otherwise.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view s);

// Percent-decodes a URL path; nullopt on a malformed escape.
std::optional<std::string> UnescapePath(std::string_view s);
// Escapes a path for a URL, keeping '/' and the characters a path may hold.
std::string EscapePath(std::string_view s);

}  // namespace quorvex::http
