/*
 * Formats printf-style text into a bounded wide buffer, where %s takes wide text. FormatWideV
 * parses each conversion into a Spec, then either lays out text itself or rebuilds a narrow format
 * for the C library to print numbers. Both routes end in a Sink, which enforces the capacity and
 * adds the terminator. CopyWide is the same path with a plain %s.
 */
#include "olmplatform/WideFormat.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

namespace olmplatform {

namespace {

// Collects output and drops what does not fit, keeping room for the terminator.
class Sink {
 public:
  Sink(wchar_t* out, size_t capacity) : Out(out), Capacity(capacity) {}
  void Put(wchar_t c) {
    // Adding to Length rather than subtracting from Capacity keeps a zero capacity from wrapping.
    // With capacity 4, hello is stored as hel.
    if (Length + 1 < Capacity) Out[Length++] = c;
  }
  void PutNarrow(const char* text) {
    // Going through unsigned char keeps bytes from 0x80 up from turning negative when widened.
    for (; *text != '\0'; ++text) Put(static_cast<wchar_t>(static_cast<unsigned char>(*text)));
  }
  void Pad(int count) {
    for (int i = 0; i < count; ++i) Put(L' ');
  }
  // Returns the characters stored, not the length the full text would need as snprintf does. With
  // capacity 0 the buffer is not touched.
  size_t Finish() {
    if (Capacity > 0) Out[Length] = L'\0';
    return Length;
  }

 private:
  wchar_t* Out;
  size_t Capacity;
  size_t Length = 0;
};

// One parsed conversion; -1 means the width or precision was not given, which differs from a given
// 0.
struct Spec {
  std::string Flags;
  int Width = -1;
  int Precision = -1;
  bool LeftAlign = false;
  int Longs = 0;  // number of 'l'
  bool SizeT = false;
};

// Rebuilds the conversion with a length chosen by the caller: %-8ld with length ll becomes %-8lld.
std::string NarrowFormat(const Spec& spec, const char* length, char conversion) {
  std::string f = "%" + spec.Flags;
  if (spec.Width >= 0) f += std::to_string(spec.Width);
  if (spec.Precision >= 0) f += "." + std::to_string(spec.Precision);
  f += length;
  f += conversion;
  return f;
}

// Numbers are formatted by the C library into a narrow buffer and widened;
// 512 bytes hold any double in %f form with a sane precision.
void PutNumber(Sink& sink, const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  sink.PutNarrow(buffer);
}

// Precision cuts the text first, then width pads what is left: %5.3s of hello gives two spaces and
// hel.
void PutWideString(Sink& sink, const Spec& spec, const wchar_t* text) {
  if (text == nullptr) text = L"(null)";
  size_t length = std::wcslen(text);
  if (spec.Precision >= 0 && static_cast<size_t>(spec.Precision) < length) length = static_cast<size_t>(spec.Precision);
  const int pad = spec.Width > static_cast<int>(length) ? spec.Width - static_cast<int>(length) : 0;
  if (!spec.LeftAlign) sink.Pad(pad);
  for (size_t i = 0; i < length; ++i) sink.Put(text[i]);
  if (spec.LeftAlign) sink.Pad(pad);
}

}  // namespace

size_t FormatWideV(wchar_t* out, size_t capacity, const wchar_t* format, va_list args) {
  Sink sink(out, capacity);
  if (format == nullptr) return sink.Finish();
  // Reading from a copy leaves the caller's args where they were.
  va_list ap;
  va_copy(ap, args);
  for (const wchar_t* p = format; *p != L'\0'; ++p) {
    if (*p != L'%') {
      sink.Put(*p);
      continue;
    }
    ++p;
    if (*p == L'%') {
      sink.Put(L'%');
      continue;
    }
    Spec spec;
    // Flags must be taken before the width, or the 0 in %08d would be read as its first digit.
    while (*p != L'\0' && std::wcschr(L"-+ #0", *p) != nullptr) {
      if (*p == L'-') spec.LeftAlign = true;
      spec.Flags += static_cast<char>(*p++);
    }
    if (*p == L'*') {
      spec.Width = va_arg(ap, int);
      // A negative width argument means left alignment: -6 acts as width 6 with the minus flag.
      if (spec.Width < 0) {
        spec.LeftAlign = true;
        spec.Flags += '-';
        spec.Width = -spec.Width;
      }
      ++p;
    } else if (*p >= L'0' && *p <= L'9') {
      // Starts from 0 because -1 stands for absent; 12 builds up as 1, then 1 * 10 + 2.
      spec.Width = 0;
      while (*p >= L'0' && *p <= L'9') spec.Width = spec.Width * 10 + (*p++ - L'0');
    }
    if (*p == L'.') {
      ++p;
      spec.Precision = 0;
      if (*p == L'*') {
        spec.Precision = va_arg(ap, int);
        // A negative precision argument counts as none given.
        if (spec.Precision < 0) spec.Precision = -1;
        ++p;
      } else {
        while (*p >= L'0' && *p <= L'9') spec.Precision = spec.Precision * 10 + (*p++ - L'0');
      }
    }
    // An h is skipped without being recorded, since short and char arguments arrive promoted to
    // int.
    for (;; ++p) {
      if (*p == L'l') {
        ++spec.Longs;
      } else if (*p == L'z') {
        spec.SizeT = true;
      } else if (*p != L'h') {
        break;
      }
    }
    const wchar_t conversion = *p;
    switch (conversion) {
      case L's':
        PutWideString(sink, spec, va_arg(ap, const wchar_t*));
        break;
      case L'c': {
        // Goes through the string path so that width and alignment apply; a null character yields
        // only the padding.
        const wchar_t c[2] = {static_cast<wchar_t>(va_arg(ap, wint_t)), L'\0'};
        PutWideString(sink, spec, c);
        break;
      }
      case L'd':
      case L'i':
        if (spec.SizeT || spec.Longs > 0) {
          // Longer integers are all widened to long long, so one ll format serves them. Each must
          // still be fetched by its own type, or later arguments would be misread.
          PutNumber(sink, NarrowFormat(spec, "ll", 'd').c_str(), spec.SizeT ? static_cast<long long>(va_arg(ap, ptrdiff_t))
                                                          : spec.Longs > 1 ? va_arg(ap, long long)
                                                                           : static_cast<long long>(va_arg(ap, long)));
        } else {
          PutNumber(sink, NarrowFormat(spec, "", 'd').c_str(), va_arg(ap, int));
        }
        break;
      case L'u':
      case L'x':
      case L'X':
      case L'o': {
        const char c = static_cast<char>(conversion);
        if (spec.SizeT || spec.Longs > 0) {
          PutNumber(sink, NarrowFormat(spec, "ll", c).c_str(),
                    spec.SizeT ? static_cast<unsigned long long>(va_arg(ap, size_t))
                    : spec.Longs > 1 ? va_arg(ap, unsigned long long)
                                     : static_cast<unsigned long long>(va_arg(ap, unsigned long)));
        } else {
          PutNumber(sink, NarrowFormat(spec, "", c).c_str(), va_arg(ap, unsigned));
        }
        break;
      }
      case L'f':
      case L'F':
      case L'e':
      case L'E':
      case L'g':
      case L'G':
        PutNumber(sink, NarrowFormat(spec, "", static_cast<char>(conversion)).c_str(), va_arg(ap, double));
        break;
      case L'p':
        PutNumber(sink, NarrowFormat(spec, "", 'p').c_str(), va_arg(ap, void*));
        break;
      case L'\0':
        // The step back lets the loop's own increment land on the terminator instead of beyond it.
        --p;  // a lone '%' at the end prints nothing
        break;
      default:
        // Unknown conversions are shown as written, never guessed at.
        sink.Put(L'%');
        sink.Put(conversion);
        break;
    }
  }
  va_end(ap);
  return sink.Finish();
}

size_t FormatWide(wchar_t* out, size_t capacity, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  const size_t written = FormatWideV(out, capacity, format, args);
  va_end(args);
  return written;
}

// Cuts text that does not fit: .wav into capacity 3 gives .w. Null text is copied as (null).
size_t CopyWide(wchar_t* out, size_t capacity, const wchar_t* text) {
  return FormatWide(out, capacity, L"%s", text);
}

}  // namespace olmplatform
