/*
 * Settles the status, headers and body source of an answer, either from the file a handler names
 * or from its in-memory body. PrepareResponse picks the path: serveFile opens the file, weighs the
 * date conditions before the range and yields a FileSlice, while finish completes answers without
 * a file, among them serveFile's errors and its 412 and 304. No file bytes are read on the way;
 * ReadSlice fetches them later through the descriptor the slice shares, which stays open until its
 * last owner is gone.
 */
#include "http/file_response.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <vector>

#include <fmt/format.h>

namespace quorvex::http {

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

// May return fewer bytes than asked, so a caller advances pos by the count and calls again. n is
// cut to what the slice has left: with length 100 and pos 90, a request for 64 reads at most 10. n
// must be above zero, since an empty pread would be reported as -1.
ssize_t ReadSlice(const FileSlice& s, std::int64_t pos, char* buf, size_t n) {
  if (pos >= s.length) return 0;
  n = static_cast<size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), s.length - pos));
  for (;;) {
    ssize_t got = ::pread(s.file->fd(), buf, n, s.offset + pos);
    if (got < 0 && errno == EINTR) continue;
    // A file that shrank under us cannot fill the promised length.
    if (got == 0) return -1;
    return got;
  }
}

namespace {

using SysTime = std::chrono::system_clock::time_point;

// A range already resolved against the file size: start + length never exceeds it.
struct Range {
  std::int64_t start = 0;
  std::int64_t length = 0;
};

// kNoOverlap is for a well-formed header whose ranges all miss the file; a single hit is enough
// for kNone.
enum class RangeErr { kNone, kInvalid, kNoOverlap };

// Takes the whole string or nothing: "12x", a negative number or one too large for 64 bits gives
// nullopt.
std::optional<std::int64_t> parseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses a Range header for content of the given size, as standard
// static-file responders do.
RangeErr parseRanges(std::string_view h, std::int64_t size, std::vector<Range>& out) {
  constexpr std::string_view prefix = "bytes=";
  if (!h.starts_with(prefix)) return RangeErr::kInvalid;
  h.remove_prefix(prefix.size());
  bool noOverlap = false;
  while (true) {
    size_t comma = h.find(',');
    std::string_view ra = trim(h.substr(0, comma));
    // Empty list elements are skipped, so "bytes=0-9,,20-29" holds two ranges and a bare "bytes="
    // holds none, which is no error.
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeErr::kInvalid;
      std::string_view start = trim(ra.substr(0, dash)), end = trim(ra.substr(dash + 1));
      Range r;
      bool overlaps = true;
      if (start.empty()) {
        // Suffix form: the last n bytes.
        auto n = parseInt(end);
        if (!n) return RangeErr::kInvalid;
        // With size 1000, "-200" gives start 800 and length 200; "-5000" is cut to the whole file.
        std::int64_t i = std::min(*n, size);
        r.start = size - i;
        r.length = size - r.start;
        if (r.length == 0) overlaps = false, noOverlap = true;  // "-0" or an empty file
      } else {
        auto i = parseInt(start);
        if (!i) return RangeErr::kInvalid;
        // A start past the end is noted rather than refused at once, because another range in the
        // list may still hit the file.
        if (*i >= size) {
          overlaps = false;
          noOverlap = true;
        } else {
          r.start = *i;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            auto e = parseInt(end);
            if (!e || r.start > *e) return RangeErr::kInvalid;
            // The end is inclusive and may lie past the file: with size 1000, "900-5000" gives
            // min(5000, 999) - 900 + 1 = 100 bytes.
            r.length = std::min(*e, size - 1) - r.start + 1;
          }
        }
      }
      if (overlaps) out.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    h.remove_prefix(comma + 1);
  }
  if (noOverlap && out.empty()) return RangeErr::kNoOverlap;
  return RangeErr::kNone;
}

// HTTP dates carry whole seconds. Without the cut, a file changed at 10.7 s would look newer than
// the Last-Modified of 10 s sent for it.
SysTime truncSeconds(SysTime t) { return std::chrono::floor<std::chrono::seconds>(t); }

enum class Cond { kNone, kTrue, kFalse };

// Whether the file is no newer than the request's date in header name;
// nullopt when that header is absent, empty or not a date.
std::optional<bool> notNewerThan(const ServerRequest& req, std::string_view name, SysTime mod) {
  auto h = req.headers.Get(name);
  if (!h || h->empty()) return std::nullopt;
  auto t = ParseHTTPDate(*h);
  if (!t) return std::nullopt;
  return truncSeconds(mod) <= *t;
}

Cond ifUnmodifiedSince(const ServerRequest& req, SysTime mod) {
  auto ok = notNewerThan(req, "If-Unmodified-Since", mod);
  if (!ok) return Cond::kNone;
  return *ok ? Cond::kTrue : Cond::kFalse;
}

// kFalse means the client's copy is still current and leads to a 304, hence the reversed mapping
// compared with ifUnmodifiedSince.
Cond ifModifiedSince(const ServerRequest& req, SysTime mod) {
  if (req.method != "GET" && req.method != "HEAD") return Cond::kNone;
  auto notNewer = notNewerThan(req, "If-Modified-Since", mod);
  if (!notNewer) return Cond::kNone;
  return *notNewer ? Cond::kFalse : Cond::kTrue;
}

// kFalse makes the caller ignore Range and send the whole file. The date must be equal, not merely
// no older, since the client wants to join new bytes to the part it holds; an unreadable date
// counts as a mismatch.
Cond ifRange(const ServerRequest& req, SysTime mod) {
  if (req.method != "GET" && req.method != "HEAD") return Cond::kNone;
  auto h = req.headers.Get("If-Range");
  if (!h || h->empty()) return Cond::kNone;
  // No entity tags are issued, so an entity-tag validator never matches.
  if (h->front() == '"' || h->starts_with("W/")) return Cond::kFalse;
  auto t = ParseHTTPDate(*h);
  if (!t) return Cond::kFalse;
  return truncSeconds(mod) == *t ? Cond::kTrue : Cond::kFalse;
}

// Error answers keep the handler's other headers but not its content type.
ServerResponse fileError(ServerResponse base, int status, std::string_view msg) {
  ServerResponse e = TextError(status, msg);
  base.status = status;
  base.body = std::move(e.body);
  base.file.reset();
  for (const auto& f : e.headers.fields()) base.headers.Set(f.name, f.value);
  return base;
}

bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// The length is taken from the body before a HEAD answer drops it, so HEAD reports the same
// Content-Length as GET. A length or type the handler set itself is kept.
WireResponse finish(const ServerRequest& req, ServerResponse resp) {
  WireResponse w;
  w.status = resp.status;
  w.headers = std::move(resp.headers);
  w.headOnly = req.method == "HEAD";
  if (!bodyAllowed(w.status)) {
    w.headers.Remove("Content-Length");
    w.headers.Remove("Transfer-Encoding");
  } else {
    w.body = std::move(resp.body);
    if (!w.headers.Has("Content-Length")) {
      w.headers.Set("Content-Length", std::to_string(w.body.size()));
    }
    if (!w.body.empty() && !w.headers.Has("Content-Type")) {
      w.headers.Set("Content-Type", "text/plain; charset=utf-8");
    }
  }
  if (w.headOnly) w.body.clear();
  return w;
}

// Opens without blocking (a FIFO would otherwise wait for a writer); below
// a root, the kernel resolves every step and link inside it.
int openFile(const FileBody& f) {
  constexpr int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (f.root.empty()) return ::open(f.path.c_str(), flags);
  int dir = ::open(f.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  // Zeroed first, because openat2 rejects a nonzero mode when no file is being created.
  struct open_how how {};
  how.flags = flags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  std::string_view r = f.path;
  while (!r.empty() && r.front() == '/') r.remove_prefix(1);
  // RESOLVE_BENEATH refuses absolute paths, so the leading slashes had to go. An empty rest opens
  // the root itself, which serveFile then answers with 404 as a directory.
  std::string rel = r.empty() ? std::string(".") : std::string(r);
  int fd = static_cast<int>(::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how));
  // Saved before close, which may overwrite errno; serveFile chooses its status by it.
  int err = errno;
  ::close(dir);
  // Leaving the root is the same as not finding the file there.
  if (fd < 0) errno = err == EXDEV || err == ELOOP ? ENOENT : err;
  return fd;
}

WireResponse serveFile(const ServerRequest& req, ServerResponse resp) {
  int fd = openFile(*resp.file);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR || resp.file->errorsAreNotFound)
      return finish(req, fileError(std::move(resp), 404, "404 page not found"));
    if (err == EACCES || err == EPERM)
      return finish(req, fileError(std::move(resp), 403, "403 Forbidden"));
    return finish(req, fileError(std::move(resp), 500, "500 Internal Server Error"));
  }
  // From here the descriptor has an owner, so each early return below closes it.
  auto file = std::make_shared<OpenFile>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    if (resp.file->errorsAreNotFound)
      return finish(req, fileError(std::move(resp), 404, "404 page not found"));
    return finish(req, fileError(std::move(resp), 500, "500 Internal Server Error"));
  }
  // Directories are never listed.
  if (!S_ISREG(st.st_mode))
    return finish(req, fileError(std::move(resp), 404, "404 page not found"));
  const std::int64_t size = st.st_size;
  SysTime mod =
      SysTime(std::chrono::seconds(st.st_mtim.tv_sec)) +
      std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  // A modification time of exactly zero counts as unknown: the date conditions, If-Range among
  // them, are then skipped and no Last-Modified is sent.
  const bool haveMod = st.st_mtim.tv_sec != 0 || st.st_mtim.tv_nsec != 0;

  if (haveMod) {
    // Checked before If-Modified-Since, so a request that fails both gets 412 rather than 304.
    if (ifUnmodifiedSince(req, mod) == Cond::kFalse) {
      resp.headers.Remove("Content-Type");
      ServerResponse r;
      r.status = 412;
      r.headers = std::move(resp.headers);
      return finish(req, std::move(r));
    }
    if (ifModifiedSince(req, mod) == Cond::kFalse) {
      resp.headers.Remove("Content-Type");
      resp.headers.Remove("Content-Length");
      resp.headers.Remove("Content-Encoding");
      resp.headers.Set("Last-Modified", FormatHTTPDate(mod));
      ServerResponse r;
      r.status = 304;
      r.headers = std::move(resp.headers);
      return finish(req, std::move(r));
    }
    resp.headers.Set("Last-Modified", FormatHTTPDate(mod));
  }

  std::int64_t start = 0, length = size;
  int status = 200;
  auto rangeHeader = req.headers.Get("Range");
  // Dropping the header turns the request into a plain one, answered 200 with the whole file.
  if (rangeHeader && haveMod && ifRange(req, mod) == Cond::kFalse) rangeHeader.reset();
  if (rangeHeader) {
    std::vector<Range> ranges;
    switch (parseRanges(*rangeHeader, size, ranges)) {
      case RangeErr::kNoOverlap: {
        ServerResponse r = fileError(std::move(resp), 416, "invalid range: failed to overlap");
        r.headers.Set("Content-Range", fmt::format("bytes */{}", size));
        return finish(req, std::move(r));
      }
      case RangeErr::kInvalid:
        return finish(req, fileError(std::move(resp), 416, "invalid range"));
      case RangeErr::kNone:
        break;
    }
    std::int64_t sum = 0;
    for (const auto& r : ranges) sum += r.length;
    // One range is answered 206; several ranges (or ranges adding up to more
    // than the file) are answered with the whole file, as a server may.
    if (ranges.size() == 1 && sum <= size) {
      start = ranges[0].start;
      length = ranges[0].length;
      status = 206;
      resp.headers.Set("Content-Range",
                       fmt::format("bytes {}-{}/{}", start, start + length - 1, size));
    }
  }
  resp.headers.Set("Accept-Ranges", "bytes");
  if (!resp.headers.Has("Content-Encoding")) {
    resp.headers.Set("Content-Length", std::to_string(length));
  }
  WireResponse w;
  w.status = status;
  w.headers = std::move(resp.headers);
  w.headOnly = req.method == "HEAD";
  // For HEAD or an empty file no slice is handed out, and the descriptor closes on return.
  if (!w.headOnly && length > 0) w.file = FileSlice{std::move(file), start, length};
  return w;
}

}  // namespace

WireResponse PrepareResponse(const ServerRequest& req, ServerResponse resp) {
  WireResponse w = resp.file ? serveFile(req, std::move(resp)) : finish(req, std::move(resp));
  // A Date set by the handler is kept.
  if (!w.headers.Has("Date"))
    w.headers.Set("Date", FormatHTTPDate(std::chrono::system_clock::now()));
  return w;
}

}  // namespace quorvex::http
