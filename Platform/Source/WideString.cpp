/*
 * Converts zero-terminated texts between UTF-8, UTF-16 and UTF-32 and compares wide texts without
 * case. A conversion passes through single code points: EncodeUtf8 pulls them from 16- or 32-bit
 * units with NextCodePoint, and DecodeUtf8 assembles them from bytes and hands them to Append,
 * which splits them into pairs for 16-bit units. Malformed input never stops a conversion; it
 * turns into U+FFFD. The functions share no state, and a null text converts to an empty string.
 */
#include "olmplatform/WideString.h"

#include <cstdint>
#include <cwctype>
#include <type_traits>

namespace olmplatform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// The code points of a text of Unit, one at a time: pairs joined where a
// unit has 16 bits, and each lone surrogate or value past U+10FFFF made
// U+FFFD.
template <class Unit>
char32_t NextCodePoint(const Unit*& p) {
  // Read as unsigned, a negative wchar_t becomes a value past 0x10FFFF and so ends as U+FFFD.
  char32_t c = static_cast<std::make_unsigned_t<Unit>>(*p++);
  if constexpr (sizeof(Unit) == 2) {
    if (c >= 0xD800 && c <= 0xDBFF) {
      // After a high surrogate at the very end this reads the terminator, which fails the range
      // test, so p stays on it and the caller's loop ends there.
      const char32_t low = static_cast<std::make_unsigned_t<Unit>>(*p);
      if (low < 0xDC00 || low > 0xDFFF) return kReplacement;
      ++p;
      // 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      return 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
    }
  }
  return c > 0x10FFFF || IsSurrogate(c) ? kReplacement : c;
}

template <class Unit>
std::string EncodeUtf8(const Unit* text) {
  std::string out;
  if (text == nullptr) return out;
  for (const Unit* p = text; *p != 0;) {
    const char32_t c = NextCodePoint(p);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // U+20AC becomes E2 82 AC: the top 4 bits, then two groups of 6.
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

template <class Unit>
void Append(std::basic_string<Unit>& out, char32_t c) {
  if constexpr (sizeof(Unit) == 2) {
    if (c >= 0x10000) {
      // The reverse of the joining in NextCodePoint: 0x1F600 leaves 0xF600, whose upper ten bits
      // give 0xD83D and lower ten 0xDE00.
      c -= 0x10000;
      out += static_cast<Unit>(0xD800 + (c >> 10));
      out += static_cast<Unit>(0xDC00 + (c & 0x3FF));
      return;
    }
  }
  out += static_cast<Unit>(c);
}

// bad, when given, counts the sequences that are not UTF-8.
template <class Unit>
std::basic_string<Unit> DecodeUtf8(const char* text, size_t* bad = nullptr) {
  std::basic_string<Unit> out;
  if (text == nullptr) return out;
  size_t replaced = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    const unsigned char lead = *p;
    int extra;
    char32_t c;
    char32_t least;  // below it the sequence is overlong
    if (lead < 0x80) {
      extra = 0;
      c = lead;
      least = 0;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      c = lead & 0x1F;
      least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      c = lead & 0x0F;
      least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      c = lead & 0x07;
      least = 0x10000;
    } else {
      Append(out, kReplacement);
      ++replaced;
      ++p;
      continue;
    }
    int taken = 0;
    // The terminator is no continuation byte, so a sequence cut off by the end of the text stops
    // here without reading past it.
    while (taken < extra && (p[1 + taken] & 0xC0) == 0x80) {
      c = (c << 6) | (p[1 + taken] & 0x3F);
      ++taken;
    }
    // Only the bytes that belonged to the sequence are skipped: E2 82 41 yields one U+FFFD, and 41
    // is then decoded as its own character.
    p += 1 + taken;
    const bool valid = taken == extra && c >= least && c <= 0x10FFFF && !IsSurrogate(c);
    Append(out, valid ? c : kReplacement);
    if (!valid) ++replaced;
  }
  if (bad != nullptr) *bad = replaced;
  return out;
}

// wchar_t's own width decides which of the two it is.
using WideUnit = std::conditional_t<sizeof(wchar_t) == 2, char16_t, char32_t>;
static_assert(sizeof(wchar_t) == sizeof(WideUnit), "wchar_t has 16 or 32 bits");

}  // namespace

std::string ToUtf8(const wchar_t* text) { return EncodeUtf8(text); }

std::wstring FromUtf8(const char* text) {
  const std::basic_string<WideUnit> units = DecodeUtf8<WideUnit>(text);
  return std::wstring(units.begin(), units.end());
}

std::string Utf8FromUtf16(const char16_t* text) { return EncodeUtf8(text); }

std::string Utf8FromUtf32(const char32_t* text) { return EncodeUtf8(text); }

std::u16string Utf16FromUtf8(const char* text) { return DecodeUtf8<char16_t>(text); }

std::u32string Utf32FromUtf8(const char* text) { return DecodeUtf8<char32_t>(text); }

bool IsUtf8(const char* text) {
  // Must start at 0: DecodeUtf8 returns before writing it when text is null, so null counts as
  // UTF-8.
  size_t bad = 0;
  // Counting, not searching the result for U+FFFD, keeps a properly encoded U+FFFD in the text
  // valid.
  DecodeUtf8<char32_t>(text, &bad);
  return bad == 0;
}

int CompareNoCase(const wchar_t* a, const wchar_t* b) {
  // Two nulls are equal, and a null sorts before any text, even an empty one.
  if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
  for (;; ++a, ++b) {
    const auto ca = static_cast<wint_t>(std::towlower(static_cast<wint_t>(*a)));
    const auto cb = static_cast<wint_t>(std::towlower(static_cast<wint_t>(*b)));
    if (ca != cb) return ca < cb ? -1 : 1;
    // Both units are equal here, so a zero means both texts ended together; a text that is a
    // prefix of the other already returned above as the smaller.
    if (ca == 0) return 0;
  }
}

}  // namespace olmplatform
