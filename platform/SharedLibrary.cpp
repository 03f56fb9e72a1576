#include "platform/SharedLibrary.h"

#include <dlfcn.h>

#include <utility>

namespace qv::platform {

SharedLibrary::~SharedLibrary() { Close(); }

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

bool SharedLibrary::Open(const std::filesystem::path& path, std::string* error) {
  Close();
  // The system takes a NUL-terminated name: a NUL inside would open a different file.
  if (path.native().find('\0') != std::string::npos) {
    if (error) *error = "the path holds a NUL byte";
    return false;
  }
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) {
    if (error) *error = ec.message();
    return false;
  }
  // A name without a slash would make dlopen search the library path; an absolute one is
  // opened as it stands.
  handle_ = dlopen(absolute.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* reason = dlerror();
    if (error) *error = reason ? reason : "unknown error";
    return false;
  }
  return true;
}

void* SharedLibrary::Symbol(const char* name) const {
  if (!handle_ || !name) return nullptr;
  return dlsym(handle_, name);
}

void SharedLibrary::Close() {
  if (handle_) dlclose(std::exchange(handle_, nullptr));
}

}  // namespace qv::platform
