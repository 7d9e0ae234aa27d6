/*
 * Splits captured text into lines and keeps those that begin with a known level and a colon. For
 * errors and warnings it also cuts the source place off the end of the message.
 */
#include "Reports.h"

#include <sstream>

namespace olmtest {

std::vector<ReportLine> ParseReports(const std::string& text) {
  std::vector<ReportLine> reports;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    for (const char* level : {"ERROR", "INFO", "WARNING"}) {
      const std::string prefix = std::string(level) + ": ";
      if (line.rfind(prefix, 0) != 0) continue;
      ReportLine report;
      report.Level = level;
      std::string rest = line.substr(prefix.size());
      const size_t place = rest.rfind("  File: ");
      if (report.Level != "INFO" && place != std::string::npos) {
        const std::string where = rest.substr(place + 8);
        const size_t lineAt = where.rfind(" Line: ");
        report.File = where.substr(0, lineAt);
        if (lineAt != std::string::npos) report.Line = std::stoi(where.substr(lineAt + 7));
        rest = rest.substr(0, place);
      }
      report.Text = rest;
      reports.push_back(report);
      break;
    }
  }
  return reports;
}

std::vector<std::string> ReportTexts(const std::string& text) {
  std::vector<std::string> texts;
  for (const ReportLine& report : ParseReports(text)) texts.push_back(report.Text);
  return texts;
}

}  // namespace olmtest
