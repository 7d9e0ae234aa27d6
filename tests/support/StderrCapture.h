#pragma once
// Captures what the process writes to standard error (file descriptor 2),
// where the library sends its reports, for as long as the object lives.
//
// The text goes to an unnamed temporary file rather than a pipe, so a large
// output never blocks the writer and text() sees every byte written before it
// without racing a reader thread. Writes from any thread are captured.

#include <string>
#include <vector>

namespace olmtest {

class StderrCapture {
 public:
  // Starts capturing; fails the current test if descriptor 2 cannot be
  // redirected.
  StderrCapture();
  // Restores descriptor 2. If the current test has failed, the captured text
  // is replayed to the real standard error so the failure can be read.
  ~StderrCapture();

  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Restores descriptor 2 early; text() keeps returning what was captured.
  void stop();

  // Everything written to standard error since construction (up to stop()).
  std::string text() const;

  // The captured lines, without OpenAL Soft's own "AL lib:" diagnostics.
  std::vector<std::string> linesWithoutOpenAL() const;

  // The same lines joined with '\n', for substring checks and messages.
  std::string textWithoutOpenAL() const;

  // Splits text into lines and drops those beginning "AL lib:".
  static std::vector<std::string> WithoutOpenALLines(const std::string& text);

 private:
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace olmtest
