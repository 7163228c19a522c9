/*
 * Looks up and edits header fields, builds the common responses, and converts HTTP dates and
 * percent-escaped paths. The builders stack: NotFound goes through TextError, and ServeFileBeneath
 * through ServeFile, so a change to the inner one shows in both. A file answer only records its
 * path; nothing is opened here. The two parsers, ParseHTTPDate and UnescapePath, report bad input
 * as nullopt.
 */
#include "http/server_message.h"

#include <time.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/escape.h"

namespace quorvex::http {

bool EqualFold(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal is given no end for b and would read past a
  // shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 0x7F can be, hence
           // the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string_view> HeaderFields::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    // The view points into fields_, so it must not be kept across a later Add, Set or Remove.
    if (EqualFold(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

void HeaderFields::Add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void HeaderFields::Set(std::string name, std::string value) {
  // Remove has to run while name is still intact, before it is moved. The new field lands at the
  // end of the list, not in the old one's place, and takes the new spelling of the name.
  Remove(name);
  Add(std::move(name), std::move(value));
}

void HeaderFields::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.name, name); });
}

ServerResponse TextError(int status, std::string_view message) {
  ServerResponse r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  r.body = fmt::format("{}\n", message);
  return r;
}

ServerResponse NotFound() { return TextError(404, "404 page not found"); }

namespace {
constexpr base::Escape kHTML[] = {
    {'<', "&lt;"}, {'>', "&gt;"}, {'&', "&amp;"}, {'"', "&#34;"}, {'\'', "&#39;"}};

std::string htmlEscape(std::string_view s) {
  std::string out;
  base::AppendEscaped(out, s, kHTML);
  return out;
}
}  // namespace

ServerResponse Redirect(const ServerRequest& req, std::string location, int status) {
  ServerResponse r;
  r.status = status;
  // HEAD gets the Content-Type a GET would get, but no body; other methods get neither.
  bool getOrHead = req.method == "GET" || req.method == "HEAD";
  if (getOrHead) r.headers.Set("Content-Type", "text/html; charset=utf-8");
  if (req.method == "GET") {
    // Built before location is moved into the header below. The location is escaped because it
    // sits inside a quoted attribute: a double quote in it becomes &#34; and cannot end the href.
    r.body = fmt::format("<a href=\"{}\">{}</a>.\n\n", htmlEscape(location), StatusText(status));
  }
  r.headers.Set("Location", std::move(location));
  return r;
}

ServerResponse ServeFile(std::string path, std::string contentType) {
  ServerResponse r;
  r.headers.Set("Content-Type", std::move(contentType));
  r.file = FileBody{std::move(path), {}};
  return r;
}

ServerResponse ServeFileBeneath(std::string root, std::string rel, std::string contentType) {
  ServerResponse r = ServeFile(std::move(rel), std::move(contentType));
  // ServeFile has always set file, so it can be dereferenced without a test.
  r.file->root = std::move(root);
  return r;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 416:
      return "Requested Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

std::string FormatHTTPDate(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  // The epoch comes out as "Thu, 01 Jan 1970 00:00:00 GMT", 29 characters, well within buf. The
  // day and month names follow the process locale.
  size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view s) {
  std::string text(s);
  for (const char* layout :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Each layout starts from a zeroed tm, since a failed strptime may have filled some fields
    // already.
    struct tm tm {};
    const char* end = strptime(text.c_str(), layout, &tm);
    // Text left over after a match also rejects the layout, so a date followed by anything else is
    // refused.
    if (end == nullptr || *end != '\0') continue;
    // timegm reads the fields as UTC; mktime would shift them by the local zone.
    time_t secs = timegm(&tm);
    if (secs == static_cast<time_t>(-1)) continue;
    return std::chrono::system_clock::from_time_t(secs);
  }
  return std::nullopt;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> UnescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two characters must follow the '%': "%4" has size 2, so at i = 0 the test 2 >= 2 refuses it,
    // while "%41" passes.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%41" gives 4 * 16 + 1 = 65, 'A'. "%2F" gives a '/', so the result can hold more separators
    // than the escaped path did.
    out += static_cast<char>(hi * 16 + lo);
    // Skips the digits so that nothing is decoded twice: "%2541" becomes "%41", not "A".
    i += 2;
  }
  return out;
}

std::string EscapePath(std::string_view s) {
  static constexpr std::string_view keep = "-_.~$&+,/:;=@";
  std::string out;
  for (unsigned char c : s) {
    // '%' and '?' are not kept, so "?" becomes "%3F" and cannot start a query, and text already
    // escaped is escaped again.
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace quorvex::http
