#pragma once
// The UTF-8 overloads hand their names on to the wide members, which do the
// work and the reporting once.

#include <string>

#include "olmplatform/WideString.h"

namespace olmsound::detail {

// A UTF-8 name as the wide text the members take; null stays null, so the
// wide member reports it as it would its own.
class CWideName {
 public:
  explicit CWideName(const char* utf8) : IsNull(utf8 == nullptr), Text(utf8 != nullptr ? olmplatform::FromUtf8(utf8) : L"") {}
  const wchar_t* get() const { return IsNull ? nullptr : Text.c_str(); }

 private:
  bool IsNull;
  std::wstring Text;
};

}  // namespace olmsound::detail
