#pragma once
// Sends file descriptor 2 to a temporary file for the lifetime of the object.
#include <unistd.h>

#include <cstdio>
#include <string>

namespace qv::test {

class CaptureStderr {
 public:
  CaptureStderr() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = dup(2);
    dup2(fileno(file_), 2);
  }
  ~CaptureStderr() {
    Restore();
    std::fclose(file_);
  }
  /// Everything written to standard error so far.
  std::string Text() {
    std::fflush(stderr);
    std::string text;
    std::rewind(file_);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), file_)) > 0) text.append(buffer, n);
    return text;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

}  // namespace qv::test
