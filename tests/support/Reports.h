#pragma once
// Reads the library's reports back from captured standard error.

#include <string>
#include <vector>

namespace olmtest {

struct ReportLine {
  std::string Level;  // "ERROR", "INFO" or "WARNING"
  std::string Text;
  std::string File;   // empty for info reports
  int Line = 0;
};

// Every report in the text, in order; OpenAL Soft's own lines are skipped.
std::vector<ReportLine> ParseReports(const std::string& text);
// The messages alone, in order.
std::vector<std::string> ReportTexts(const std::string& text);

}  // namespace olmtest
