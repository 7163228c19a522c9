// Router and static-file responder, exercised without a network.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "http/file_response.h"
#include "http/router.h"
#include "server_test_support.h"

namespace quorvex::http {
namespace {

using namespace std::chrono_literals;

// Only the path is unescaped; target and rawQuery keep their escapes. The part before '?' must
// hold valid escapes, because the result of UnescapePath is dereferenced unchecked. Without a '?',
// q is npos and substr takes the whole target.
ServerRequest makeRequest(std::string method, std::string target) {
  ServerRequest r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  r.path = *UnescapePath(target.substr(0, q));
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  return r;
}

ServerResponse tagged(std::string tag) {
  ServerResponse r;
  r.body = std::move(tag);
  return r;
}

struct RouteCase {
  std::string target;
  int status;
  // Unused for a 404, whose body is the same fixed text in each case.
  std::string bodyOrLocation;  // the handler's tag, or Location of a redirect
};

TEST(RouterTest, MatchesCleansAndRedirects) {
  Router router;
  router.Handle("/control/desired", [](ServerRequest&) { return tagged("desired"); });
  router.Handle("/preview/", [](ServerRequest&) { return tagged("preview"); });
  router.Handle("/preview/special/", [](ServerRequest&) { return tagged("special"); });

  // Cleaning works on the decoded path, and the Location is escaped again: "/x/../a%20b" becomes
  // "/x/../a b", then "/a b", then "/a%20b". The query is carried over as it came. A ".." at the
  // root has no effect, so the three in "/preview/ch1/../../../etc/passwd" remove ch1 and preview
  // and leave "/etc/passwd", which is only a redirect target here.
  const RouteCase cases[] = {
      {"/control/desired", 200, "desired"},
      {"/control/desired?x=1", 200, "desired"},
      {"/control/desired/", 404, ""},  // exact paths have no subtree
      {"/control", 404, ""},
      {"/preview/", 200, "preview"},
      {"/preview/ch1/index.m3u8", 200, "preview"},
      {"/preview/special/x", 200, "special"},  // the longest pattern wins
      {"/preview", 301, "/preview/"},
      {"/preview?token=a%20b", 301, "/preview/?token=a%20b"},
      {"/a/../preview", 301, "/preview/"},  // cleaned first, then the subtree slash
      {"/control//desired", 301, "/control/desired"},
      {"/./control/desired", 301, "/control/desired"},
      {"/control/x/../desired?q=1", 301, "/control/desired?q=1"},
      {"/preview/ch1/../../../etc/passwd", 301, "/etc/passwd"},
      {"/preview/./ch1/", 301, "/preview/ch1/"},
      {"/..", 301, "/"},
      {"/x/../a%20b", 301, "/a%20b"},
      {"/nothing", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ServerRequest req = makeRequest("GET", c.target);
    ServerResponse resp = router.Serve(req);
    EXPECT_EQ(resp.status, c.status);
    if (c.status == 301) {
      EXPECT_EQ(resp.headers.Get("Location").value_or(""), c.bodyOrLocation);
      EXPECT_EQ(resp.body, "<a href=\"" + c.bodyOrLocation + "\">Moved Permanently</a>.\n\n");
      EXPECT_EQ(resp.headers.Get("Content-Type").value_or(""), "text/html; charset=utf-8");
    } else if (c.status == 404) {
      EXPECT_EQ(resp.body, "404 page not found\n");
      EXPECT_EQ(resp.headers.Get("Content-Type").value_or(""), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(resp.body, c.bodyOrLocation);
    }
  }
}

// A GET redirect carries a small HTML link, as checked above; for a POST the Location header has
// to suffice, with neither body nor Content-Type.
TEST(RouterTest, RedirectOfPostHasNoBody) {
  Router router;
  router.Handle("/preview/", [](ServerRequest&) { return tagged("preview"); });
  ServerRequest req = makeRequest("POST", "/preview");
  ServerResponse resp = router.Serve(req);
  EXPECT_EQ(resp.status, 301);
  EXPECT_EQ(resp.headers.Get("Location").value_or(""), "/preview/");
  EXPECT_EQ(resp.body, "");
  EXPECT_FALSE(resp.headers.Has("Content-Type"));
}

// The redirect to the subtree slash applies only when no exact route matches. With "/a" registered
// as well, the exact handler answers.
TEST(RouterTest, ExactRouteWithoutSlashIsNotRedirected) {
  Router router;
  router.Handle("/a", [](ServerRequest&) { return tagged("a"); });
  router.Handle("/a/", [](ServerRequest&) { return tagged("a-tree"); });
  ServerRequest req = makeRequest("GET", "/a");
  EXPECT_EQ(router.Serve(req).body, "a");
}

// A missing leading slash is added and a trailing one kept, since it separates subtree from exact
// routes. In "/a/../../b" the first ".." removes a, the second finds nothing above the root, and
// "/b" remains.
TEST(CleanPathTest, Forms) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},          {"a/b", "/a/b"},      {"/a/b/", "/a/b/"}, {"//a//b//", "/a/b/"},
      {"/a/./b", "/a/b"}, {"/a/../../b", "/b"}, {"/a/..", "/"},     {"/a/../", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

// Each test gets a fresh 100-byte file with a fixed modification time, so lengths, ranges and
// dates can be compared with literal values.
class FileResponseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The alphabet repeats every 26 bytes, so a slice shows where it was taken: offset 90 holds
    // 'm' (90 - 78 = 12) and offset 95 holds 'r'.
    for (int i = 0; i < 100; ++i) content_ += static_cast<char>('a' + i % 26);
    path_ = dir_ / "seg_00001.ts";
    testsupport::WriteText(path_, content_);
    // 2024-01-02 03:04:05.5 UTC: the half second checks truncation.
    struct timespec times[2] = {{1704164645, 500000000}, {1704164645, 500000000}};
    // The array holds access time first and modification time second; Last-Modified depends on the
    // second.
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  }

  // Takes the route a handler's answer takes: ServeFile builds the response, the caller adds its
  // own header, and PrepareResponse then applies method, range and conditions. The request path
  // "/f" plays no part, as the file is named directly.
  WireResponse serve(std::vector<std::pair<std::string, std::string>> headers,
                     std::string method = "GET") {
    ServerRequest req = makeRequest(std::move(method), "/f");
    for (auto& [k, v] : headers) req.headers.Add(k, v);
    ServerResponse resp = ServeFile(path_, "video/mp2t");
    resp.headers.Set("Cache-Control", "no-store, private");
    return PrepareResponse(req, std::move(resp));
  }

  // Offset 0 counts from the start of the slice, not of the file: for "bytes=90-" it reads the
  // file's byte 90. Without a file the in-memory body is returned, so callers can compare either
  // kind.
  static std::string bytes(const WireResponse& w) {
    if (!w.file) return w.body;
    std::string out(static_cast<size_t>(w.file->length), '\0');
    EXPECT_EQ(ReadSlice(*w.file, 0, out.data(), out.size()), w.file->length);
    return out;
  }

  testing::TempDir dir_;
  std::string path_;
  std::string content_;
  // The time set in SetUp as an HTTP date, which has no fraction of a second.
  const std::string modified_ = "Tue, 02 Jan 2024 03:04:05 GMT";
};

TEST_F(FileResponseTest, WholeFile) {
  WireResponse w = serve({});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(bytes(w), content_);
  EXPECT_EQ(w.headers.Get("Content-Length").value_or(""), "100");
  EXPECT_EQ(w.headers.Get("Content-Type").value_or(""), "video/mp2t");
  EXPECT_EQ(w.headers.Get("Accept-Ranges").value_or(""), "bytes");
  EXPECT_EQ(w.headers.Get("Last-Modified").value_or(""), modified_);
  EXPECT_EQ(w.headers.Get("Cache-Control").value_or(""), "no-store, private");
  EXPECT_TRUE(w.headers.Has("Date"));
}

TEST_F(FileResponseTest, Ranges) {
  struct Case {
    std::string range;
    int status;
    std::string contentRange;
    // Not read for a 416, which has an error text instead of file bytes.
    std::size_t from, len;  // expected bytes of a 200/206
  };
  const Case cases[] = {
      {"bytes=0-9", 206, "bytes 0-9/100", 0, 10},
      {"bytes=90-", 206, "bytes 90-99/100", 90, 10},
      {"bytes=-5", 206, "bytes 95-99/100", 95, 5},
      {"bytes=-500", 206, "bytes 0-99/100", 0, 100},
      {"bytes=95-200", 206, "bytes 95-99/100", 95, 5},
      {"bytes= 3 - 4 ", 206, "bytes 3-4/100", 3, 2},
      {"bytes=100-", 416, "bytes */100", 0, 0},
      {"bytes=100-200,300-", 416, "bytes */100", 0, 0},
      {"bytes=-0", 416, "bytes */100", 0, 0},
      {"bytes=5-2", 416, "", 0, 0},
      {"bytes=x-", 416, "", 0, 0},
      {"items=0-1", 416, "", 0, 0},
      {"bytes=0-1,5-6", 200, "", 0, 100},  // several ranges: the whole file
      {"bytes=100-,0-1", 206, "bytes 0-1/100", 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    WireResponse w = serve({{"Range", c.range}});
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.headers.Get("Content-Range").value_or(""), c.contentRange);
    if (c.status == 416) {
      EXPECT_FALSE(w.file.has_value());
      EXPECT_EQ(w.headers.Get("Content-Type").value_or(""), "text/plain; charset=utf-8");
      EXPECT_TRUE(w.body.starts_with("invalid range")) << w.body;
    } else {
      EXPECT_EQ(bytes(w), content_.substr(c.from, c.len));
      // The length must be that of the slice, not of the file: 10 for "bytes=0-9".
      EXPECT_EQ(w.headers.Get("Content-Length").value_or(""), std::to_string(c.len));
    }
  }
}

TEST_F(FileResponseTest, ConditionalRequests) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // The file's time is 05.5 seconds and the header says 05. Unless the fraction is dropped before
  // comparing, the file would look newer than its own Last-Modified, and the "same second" cases
  // would give 200 and 412. An unreadable date is ignored. An If-Range that does not match cancels
  // the range, not the request, so the whole file comes with a 200.
  const Case cases[] = {
      {"modified since same second", {{"If-Modified-Since", modified_}}, 304},
      {"modified since later", {{"If-Modified-Since", "Wed, 03 Jan 2024 00:00:00 GMT"}}, 304},
      {"modified since earlier", {{"If-Modified-Since", "Tue, 02 Jan 2024 03:04:04 GMT"}}, 200},
      {"modified since garbage", {{"If-Modified-Since", "yesterday"}}, 200},
      {"unmodified since earlier", {{"If-Unmodified-Since", "Mon, 01 Jan 2024 00:00:00 GMT"}}, 412},
      {"unmodified since same", {{"If-Unmodified-Since", modified_}}, 200},
      {"if-range matches", {{"Range", "bytes=0-0"}, {"If-Range", modified_}}, 206},
      {"if-range older",
       {{"Range", "bytes=0-0"}, {"If-Range", "Mon, 01 Jan 2024 00:00:00 GMT"}},
       200},
      {"if-range etag", {{"Range", "bytes=0-0"}, {"If-Range", "\"abc\""}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WireResponse w = serve(c.headers);
    EXPECT_EQ(w.status, c.status);
    if (c.status == 304 || c.status == 412) {
      EXPECT_FALSE(w.file.has_value());
      EXPECT_EQ(w.body, "");
      EXPECT_FALSE(w.headers.Has("Content-Type"));
      // The "none" default tells a missing header from a zero: a 304 has no Content-Length, while
      // a 412 states its empty body.
      EXPECT_EQ(w.headers.Get("Content-Length").value_or("none"), c.status == 304 ? "none" : "0");
    }
  }
  // A POST is not a conditional GET.
  EXPECT_EQ(serve({{"If-Modified-Since", modified_}}, "POST").status, 200);
}

// The length is the one a GET would report, although neither a file nor a body is attached.
TEST_F(FileResponseTest, HeadHasLengthButNoBody) {
  WireResponse w = serve({}, "HEAD");
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(w.headOnly);
  EXPECT_FALSE(w.file.has_value());
  EXPECT_EQ(w.headers.Get("Content-Length").value_or(""), "100");
}

TEST_F(FileResponseTest, MissingFileOrDirectoryIsNotFound) {
  // The last path uses a regular file as a directory, so the system reports a different error than
  // for an absent name; the answer must still be 404.
  for (std::string p : {dir_ / "absent.ts", dir_.path(), dir_ / "seg_00001.ts/x"}) {
    SCOPED_TRACE(p);
    ServerRequest req = makeRequest("GET", "/f");
    ServerResponse resp = ServeFile(p, "video/mp2t");
    resp.headers.Set("Cache-Control", "no-store, private");
    WireResponse w = PrepareResponse(req, std::move(resp));
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.body, "404 page not found\n");
    // The error replaces the video type passed to ServeFile, but the header added by the caller
    // stays.
    EXPECT_EQ(w.headers.Get("Content-Type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers.Get("Cache-Control").value_or(""), "no-store, private");
  }
}

// Below a root only regular files inside it are served, whatever links or
// special files sit in the tree; a FIFO must not stall the responder.
TEST_F(FileResponseTest, BeneathRootOnlyRegularFilesInside) {
  // A second temporary directory, outside the served root. The link targets and the "../" case
  // need it to exist with a readable file; otherwise their 404 would only show that nothing was
  // there.
  testing::TempDir outside;
  testsupport::WriteText(outside / "secret", "secret");
  std::filesystem::create_directory(dir_ / "sub");
  testsupport::WriteText(dir_ / "sub/ok.ts", "inside");
  std::filesystem::create_symlink(outside / "secret", dir_ / "abs-link");
  // A relative target is resolved from the directory holding the link, so this one reaches the
  // file only if both temporary directories share a parent.
  std::filesystem::create_symlink(
      "../" + std::filesystem::path(outside.path()).filename().string() + "/secret",
      dir_ / "rel-link");
  std::filesystem::create_symlink("sub/ok.ts", dir_ / "inner-link");
  // Here the final name is an ordinary file and the link is a directory on the way, so checking
  // only the last component would not catch it.
  std::filesystem::create_symlink(outside.path(), dir_ / "dir-link");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here; a
  // plain open would hang the test.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.ts").c_str(), 0644), 0);
  struct Case {
    std::string rel;
    int status;
    std::string body;
  };
  // A leading slash is taken from the served root, not the system's, so "/sub/ok.ts" and
  // "sub/ok.ts" give the same file.
  const Case cases[] = {
      {"sub/ok.ts", 200, "inside"},
      {"/sub/ok.ts", 200, "inside"},
      {"inner-link", 200, "inside"},  // a link that stays inside is fine
      {"abs-link", 404, "404 page not found\n"},
      {"rel-link", 404, "404 page not found\n"},
      {"dir-link/secret", 404, "404 page not found\n"},
      {"../" + std::filesystem::path(outside.path()).filename().string() + "/secret", 404,
       "404 page not found\n"},
      {"pipe.ts", 404, "404 page not found\n"},
      {"sub", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    ServerRequest req = makeRequest("GET", "/f");
    WireResponse w = PrepareResponse(req, ServeFileBeneath(dir_.path(), c.rel, "video/mp2t"));
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(bytes(w), c.body);
  }
  // Without a root, a FIFO is refused just as quickly.
  ServerRequest req = makeRequest("GET", "/f");
  EXPECT_EQ(PrepareResponse(req, ServeFile(dir_ / "pipe.ts", "video/mp2t")).status, 404);
}

// These statuses never carry a body, so one set by a handler is dropped, and Content-Length goes
// with it.
TEST(MessageTest, BodylessStatusesDropBody) {
  for (int status : {204, 304}) {
    ServerRequest req = makeRequest("GET", "/");
    ServerResponse r;
    r.status = status;
    r.body = "ignored";
    WireResponse w = PrepareResponse(req, std::move(r));
    EXPECT_EQ(w.body, "");
    EXPECT_FALSE(w.headers.Has("Content-Length"));
  }
}

TEST(MessageTest, HTTPDates) {
  auto t = std::chrono::system_clock::from_time_t(784111777);
  EXPECT_EQ(FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  // All three date forms of HTTP must give the same instant, including the one with a two-digit
  // year, where 94 means 1994. Only the first form is ever written.
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                        "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(ParseHTTPDate(s), t) << s;
  }
  // The whole string must be a date; a valid beginning is not enough.
  EXPECT_FALSE(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"));
}

// After unescaping, "%2F" can no longer be told from a real slash. A cut-off escape or one with
// non-hex digits fails the whole path. Escaping leaves slashes alone, writes each UTF-8 byte
// separately (ü becomes %C3%BC), and covers '?' and '#', which would otherwise start a query or
// fragment.
TEST(MessageTest, PathEscapes) {
  EXPECT_EQ(UnescapePath("/a%20b/%2F"), "/a b//");
  EXPECT_FALSE(UnescapePath("/a%2"));
  EXPECT_FALSE(UnescapePath("/a%zz"));
  EXPECT_EQ(EscapePath("/a b/ü?#"), "/a%20b/%C3%BC%3F%23");
}

}  // namespace
}  // namespace quorvex::http
