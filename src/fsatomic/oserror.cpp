/*
 * Turns an errno value into an error whose text names the operation and path, and attaches the
 * number as a typed detail that ErrnoOf reads back.
 */
#include "fsatomic/oserror.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

namespace quorvex::fsatomic {

namespace {

// strerror_r is the thread-safe form; the texts read lower-case like the
// rest of the system's messages.
std::string reason(int code) {
  char buf[128];
  // The returned pointer is used rather than buf, since the GNU form may return a static string
  // and leave buf untouched.
  std::string s = ::strerror_r(code, buf, sizeof buf);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

base::Error PathError(std::string_view op, std::string_view path, int code) {
  return base::Error(fmt::format("{} {}: {}", op, path, reason(code))).WithDetail(Errno{code});
}

base::Error LinkError(std::string_view op, std::string_view from, std::string_view to, int code) {
  return base::Error(fmt::format("{} {} {}: {}", op, from, to, reason(code)))
      .WithDetail(Errno{code});
}

int ErrnoOf(const base::Error& err) {
  const Errno* e = err.As<Errno>();
  return e != nullptr ? e->code : 0;
}

bool IsNotExist(const base::Error& err) { return ErrnoOf(err) == ENOENT; }

}  // namespace quorvex::fsatomic
