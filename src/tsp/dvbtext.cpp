#include "tsp/dvbtext.h"

#include <algorithm>
#include <array>

#include "tsp/dvbtext_tables.h"

namespace quorvex::tsp {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kNone = 0;  // a control code that leaves nothing behind

void put(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | c >> 6));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | c >> 12));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | c >> 18));
    out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// C0 and C1 control codes of a one-byte table (and their UCS-2 forms): the
// DVB line break becomes a newline; emphasis on/off and the rest carry
// nothing a name needs.
char32_t control(char32_t c) { return c == 0x8A ? U'\n' : kNone; }

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The upper half of the default table (EN 300 468 figure A.1): ISO/IEC 6937
// with the euro sign at 0xA4. Positions 0xC1-0xCF are the non-spacing
// diacritics, handled before this is asked.
constexpr std::array<char16_t, 96> kDefaultUpper = {
    0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x20AC, 0x00A5, 0xFFFD, 0x00A7,  // A0
    0x00A4, 0x2018, 0x201C, 0x00AB, 0x2190, 0x2191, 0x2192, 0x2193,  // A8
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00D7, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x00F7, 0x2019, 0x201D, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF,  // B8
    0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD,  // C0
    0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD,  // C8
    0x2015, 0x00B9, 0x00AE, 0x00A9, 0x2122, 0x266A, 0x00AC, 0x00A6,  // D0
    0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0x215B, 0x215C, 0x215D, 0x215E,  // D8
    0x2126, 0x00C6, 0x0110, 0x00AA, 0x0126, 0xFFFD, 0x0132, 0x013F,  // E0
    0x0141, 0x00D8, 0x0152, 0x00BA, 0x00DE, 0x0166, 0x014A, 0x0149,  // E8
    0x0138, 0x00E6, 0x0111, 0x00F0, 0x0127, 0x0131, 0x0133, 0x0140,  // F0
    0x0142, 0x00F8, 0x0153, 0x00DF, 0x00FE, 0x0167, 0x014B, 0x00AD,  // F8
};

// The Unicode combining mark of a non-spacing diacritic; 0 for the
// positions the table leaves undefined (0xC0, 0xC9, 0xCC).
char32_t combiningMark(std::uint8_t b) {
  static constexpr std::array<char16_t, 16> kMarks = {
      0,      0x0300, 0x0301, 0x0302, 0x0303, 0x0304, 0x0306, 0x0307,
      0x0308, 0,      0x030A, 0x0327, 0,      0x030B, 0x0328, 0x030C,
  };
  return (b & 0xF0) == 0xC0 ? kMarks[b & 0x0F] : 0;
}

// One byte of the default table that is not a diacritic.
char32_t defaultChar(std::uint8_t b) {
  if (b < 0x80) return isControl(b) ? kNone : b;
  if (b < 0xA0) return control(b);
  return kDefaultUpper[b - 0xA0];
}

void decodeDefault(const std::uint8_t* p, std::size_t n, std::string& out) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = p[i];
    if ((b & 0xF0) != 0xC0) {
      if (char32_t c = defaultChar(b); c != kNone) put(out, c);
      continue;
    }
    const char32_t mark = combiningMark(b);
    // The diacritic comes before its letter; alone, or before a control
    // code or another diacritic, it marks nothing.
    if (mark == 0 || i + 1 == n || (p[i + 1] & 0xF0) == 0xC0 || defaultChar(p[i + 1]) == kNone) {
      put(out, kReplacement);
      continue;
    }
    const std::uint8_t base = p[++i];
    const auto& table = dvbtables::kComposed;
    auto it =
        std::lower_bound(table.begin(), table.end(), std::pair{b, base},
                         [](const dvbtables::Composed& c, std::pair<std::uint8_t, std::uint8_t> k) {
                           return std::pair{c.mark, static_cast<std::uint8_t>(c.base)} < k;
                         });
    if (it != table.end() && it->mark == b && static_cast<std::uint8_t>(it->base) == base) {
      put(out, it->letter);
    } else {
      // No precomposed letter: the base and the combining mark read the same.
      put(out, defaultChar(base));
      put(out, mark);
    }
  }
}

void decodeIso8859(int part, const std::uint8_t* p, std::size_t n, std::string& out) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = p[i];
    char32_t c = b;
    if (isControl(b)) {
      c = control(b);
    } else if (b >= 0xA0) {
      c = dvbtables::kIso8859[part][b - 0xA0];
    }
    if (c != kNone) put(out, c);
  }
}

// Control codes in the private-use row U+E080-U+E09F, as in one-byte tables.
void putUnicode(std::string& out, char32_t c) {
  if (c >= 0xE080 && c <= 0xE09F)
    c = control(c - 0xE000);
  else if (isControl(c))
    c = control(c);
  if (c != kNone) put(out, c);
}

void decodeUcs2(const std::uint8_t* p, std::size_t n, std::string& out) {
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const char32_t c = static_cast<char32_t>(p[i] << 8 | p[i + 1]);
    putUnicode(out, c >= 0xD800 && c <= 0xDFFF ? kReplacement : c);
  }
  if (i < n) put(out, kReplacement);  // half a character
}

// The length of the valid UTF-8 sequence at p, 0 when there is none, and its
// code point in c.
std::size_t utf8At(const std::uint8_t* p, std::size_t n, char32_t& c) {
  const std::uint8_t b = p[0];
  std::size_t len;
  char32_t min;
  if (b < 0x80) {
    c = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2, min = 0x80, c = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, min = 0x800, c = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, c = b & 0x07;
  } else {
    return 0;
  }
  if (len > n) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    c = c << 6 | (p[k] & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return len;
}

void decodeUtf8(const std::uint8_t* p, std::size_t n, std::string& out) {
  for (std::size_t i = 0; i < n;) {
    char32_t c = 0;
    std::size_t len = utf8At(p + i, n - i, c);
    if (len == 0) {
      put(out, kReplacement);
      ++i;
      continue;
    }
    putUnicode(out, c);
    i += len;
  }
}

// A table this does not read (the CJK tables, reserved selectors, compressed
// text): what is plainly ASCII is kept, everything else is U+FFFD.
void decodeUnknown(const std::uint8_t* p, std::size_t n, std::string& out) {
  for (std::size_t i = 0; i < n; ++i) put(out, p[i] >= 0x20 && p[i] < 0x7F ? p[i] : kReplacement);
}

}  // namespace

std::string DecodeDvbText(const std::uint8_t* p, std::size_t n) {
  std::string out;
  if (n == 0) return out;
  const std::uint8_t first = p[0];
  if (first >= 0x20) {
    decodeDefault(p, n, out);
  } else if (first >= 0x01 && first <= 0x0B && first != 0x08) {
    decodeIso8859(first + 4, p + 1, n - 1, out);
  } else if (first == 0x10) {
    const int part = n >= 3 && p[1] == 0 ? p[2] : 0;
    if (part >= 1 && part <= 15 && part != 12) {
      decodeIso8859(part, p + 3, n - 3, out);
    } else {
      decodeUnknown(p + std::min<std::size_t>(n, 3), n - std::min<std::size_t>(n, 3), out);
    }
  } else if (first == 0x11) {
    decodeUcs2(p + 1, n - 1, out);
  } else if (first == 0x15) {
    decodeUtf8(p + 1, n - 1, out);
  } else {
    decodeUnknown(p + 1, n - 1, out);
  }
  return out;
}

bool ValidUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  for (std::size_t i = 0, n = text.size(); i < n;) {
    char32_t c = 0;
    std::size_t len = utf8At(p + i, n - i, c);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace quorvex::tsp
