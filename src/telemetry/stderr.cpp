#include "telemetry/stderr.h"

#include <array>
#include <charconv>
#include <cstring>
#include <string>

#include <re2/re2.h>

namespace quorvex::telemetry {
namespace {

// Latin-1 so that '.' steps over any byte, also stray non-UTF-8 bytes in
// file names; the patterns themselves are ASCII.
RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

const RE2& decodeErrorRe() {
  static const RE2 re(
      R"((?i)\[(?:h264|hevc|mpeg2video|mpeg4|vp9|av1|vc1|mpegvideo)\s+@\s+0x[0-9a-f]+\]\s*\[error\])",
      latin1());
  return re;
}

const RE2& inputSpecRe() {
  static const RE2 re(R"((?i)Stream #\d+:\d+.*?: Video: ([a-z0-9_]+).*?(\d{2,5})x(\d{2,5}))",
                      latin1());
  return re;
}

// ASCII only, inline: the C library's locale-aware tolower was half the
// cost of scanning a log line.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool asciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool equalFold(const char* p, std::string_view lower) {
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (asciiLower(p[i]) != lower[i]) return false;
  }
  return true;
}

// Every match holds "[error]" (any case), so a line without it is rejected
// before the regex engine is entered: most log lines cost one short scan.
bool mayHoldErrorTag(std::string_view line) {
  const char* p = line.data();
  const char* end = p + line.size();
  while (end - p >= 7) {
    p = static_cast<const char*>(std::memchr(p, '[', static_cast<std::size_t>(end - p - 6)));
    if (p == nullptr) return false;
    if (equalFold(p + 1, "error]")) return true;
    ++p;
  }
  return false;
}

// Whether a decoder name of the pattern and a blank start the text; the
// regex decides the rest.
bool decoderAt(std::string_view rest) {
  static constexpr std::string_view kDecoders[] = {"h264", "hevc", "mpeg2video", "mpeg4",
                                                   "vp9",  "av1",  "vc1",        "mpegvideo"};
  for (std::string_view name : kDecoders) {
    if (rest.size() > name.size() && equalFold(rest.data(), name) &&
        asciiSpace(rest[name.size()])) {
      return true;
    }
  }
  return false;
}

// Every match holds "stream #" and, after it, ": video: " (any case); the
// stream mapping and audio lines are rejected here.
bool mayHoldVideoStream(std::string_view line) {
  const char* begin = line.data();
  const char* p = begin;
  const char* end = begin + line.size();
  while (p < end) {
    p = static_cast<const char*>(std::memchr(p, '#', static_cast<std::size_t>(end - p)));
    if (p == nullptr) return false;
    if (p - begin >= 7 && equalFold(p - 7, "stream ")) break;
    ++p;
  }
  for (const char* c = p; end - c >= 9; ++c) {
    c = static_cast<const char*>(std::memchr(c, ':', static_cast<std::size_t>(end - c - 8)));
    if (c == nullptr) return false;
    if (equalFold(c, ": video: ")) return true;
  }
  return false;
}

int atoi(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

}  // namespace

std::optional<InputSpec> ParseInputSpec(std::string_view line) {
  if (!mayHoldVideoStream(line)) return std::nullopt;
  re2::StringPiece codec, width, height;
  if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), inputSpecRe(), &codec, &width,
                         &height)) {
    return std::nullopt;
  }
  return InputSpec{toLower(std::string_view(codec.data(), codec.size())),
                   atoi(std::string_view(width.data(), width.size())),
                   atoi(std::string_view(height.data(), height.size()))};
}

int CountDecodeErrors(std::string_view line) {
  if (!mayHoldErrorTag(line)) return 0;
  // A match can only begin at a "[" followed by a decoder name, and the only
  // other "[" inside it is the one of "[error]", so matches never overlap:
  // counting the "[" where an anchored match succeeds counts the
  // non-overlapping matches, and an anchored test needs no match bounds.
  //
  // Decoder errors come in floods from a few contexts (one per decoding
  // thread, "[h264 @ 0x55…] [error]"), so this thread keeps the texts of its
  // recent matches: a candidate that begins with exactly one of them is a
  // match without entering the regex engine, since an anchored match only
  // needs some prefix of the rest of the line to match.
  thread_local std::array<std::string, 8> recent;
  thread_local std::size_t nextSlot = 0;
  const RE2& re = decodeErrorRe();
  const re2::StringPiece text(line.data(), line.size());
  int n = 0;
  for (std::size_t at = line.find('['); at != std::string_view::npos; at = line.find('[', at + 1)) {
    std::string_view rest = line.substr(at);
    if (!decoderAt(rest.substr(1))) continue;
    bool known = false;
    for (const std::string& m : recent) {
      if (!m.empty() && rest.starts_with(m)) {
        known = true;
        break;
      }
    }
    if (known) {
      ++n;
      continue;
    }
    re2::StringPiece m;
    if (re.Match(text, at, text.size(), RE2::ANCHOR_START, &m, 1)) {
      recent[nextSlot].assign(m.data(), m.size());
      nextSlot = (nextSlot + 1) % recent.size();
      ++n;
    }
  }
  return n;
}

}  // namespace quorvex::telemetry
