#pragma once
// A native library loaded at run time (a plugin's DLL; a `.so` here). The counterpart of
// LoadLibraryExW, GetProcAddress and FreeLibrary: the library is opened by absolute path with
// every symbol bound at once and kept private to its handle, and it finds its own dependencies
// beside itself through its run path ($ORIGIN), as the Windows search flags find them in the
// DLL's folder.
#include <filesystem>
#include <string>

namespace qv::platform {

class SharedLibrary {
 public:
  SharedLibrary() = default;
  /// Closes the library when one is open.
  ~SharedLibrary();
  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  /// Opens the library at `path` (made absolute first, so no search path is ever consulted),
  /// closing what was open before. False when it cannot be loaded; `error` (may be null) then
  /// receives the system's reason (a missing file, not a library, an unresolved symbol).
  bool Open(const std::filesystem::path& path, std::string* error = nullptr);

  /// The address of an exported symbol by its exact, undecorated name; null when the library
  /// does not export it or none is open.
  void* Symbol(const char* name) const;

  /// Unloads the library; harmless when none is open.
  void Close();

  bool IsOpen() const { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
};

}  // namespace qv::platform
