/*
 * Converts between wide text, one code point per wchar_t, and UTF-8, and compares wide text
 * without regard to case. Neither conversion fails: null gives an empty string, and input that is
 * not accepted becomes U+FFFD.
 */
#include "olmplatform/WideString.h"

#include <cwctype>

namespace olmplatform {

std::string ToUtf8(const wchar_t* text) {
  std::string out;
  if (text == nullptr) return out;
  for (; *text != L'\0'; ++text) {
    auto c = static_cast<uint32_t>(*text);
    // Surrogates and values above the Unicode range have no UTF-8 form; a negative wchar_t lands
    // here too, as a huge unsigned value.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // U+20AC, for example, becomes E2 82 AC.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::wstring FromUtf8(const char* text) {
  std::wstring out;
  if (text == nullptr) return out;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    const unsigned char lead = *p;
    int extra;
    uint32_t c;
    if (lead < 0x80) {
      extra = 0;
      c = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      c = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      c = lead & 0x07;
    } else {
      out += L'\xFFFD';
      ++p;
      continue;
    }
    int taken = 0;
    // The terminator is no continuation byte, so a sequence cut off by the end of the text stops
    // here.
    while (taken < extra && (p[1 + taken] & 0xC0) == 0x80) {
      c = (c << 6) | (p[1 + taken] & 0x3F);
      ++taken;
    }
    if (taken < extra) {
      out += L'\xFFFD';
      // Skips only the bytes that matched, so E2 82 41 gives U+FFFD and then A.
      p += 1 + taken;
      continue;
    }
    out += static_cast<wchar_t>(c);
    p += 1 + extra;
  }
  return out;
}

int CompareNoCase(const wchar_t* a, const wchar_t* b) {
  // Null sorts before any text, and two nulls are equal.
  if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
  for (;; ++a, ++b) {
    // towlower follows the current C locale, so results for non-ASCII letters can vary with it.
    const auto ca = static_cast<wint_t>(std::towlower(static_cast<wint_t>(*a)));
    const auto cb = static_cast<wint_t>(std::towlower(static_cast<wint_t>(*b)));
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
}

}  // namespace olmplatform
