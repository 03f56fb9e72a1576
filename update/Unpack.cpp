/*
 * Unpacks a zip package into a folder with libarchive, in two passes over the file. UnpackZip
 * first reads each header and applies the name, type, count and declared size rules, then opens
 * the zip again and writes the entries through ExtractFile, which counts the real bytes.
 * LimitsForPackage supplies the byte limit for both passes. A failure in the second pass leaves
 * what was already written, so the caller has to clear the destination.
 */
#include "update/Unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace qv::update {
namespace {

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

// Decodes each sequence to its code point and then checks the value. For example, C3 A9 has one
// extra byte and gives 0xE9, while C0 80 decodes to 0, below the two-byte minimum of 0x80, and is
// refused.
bool ValidUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t extra = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte is at i + extra, so a sequence cut off by the end of the string
    // is refused before it is read.
    if (i + extra >= s.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(s[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode.
    static const uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[extra] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += extra + 1;
  }
  return true;
}

// Only the zip reader is enabled, so other archive formats fail. Null means that the reader
// couldn't be created or the file couldn't be opened.
ArchivePtr OpenZip(const std::filesystem::path& zip) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  if (!a) return a;
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), zip.c_str(), 64 * 1024) != ARCHIVE_OK) a.reset();
  return a;
}

// Returning false lets callers set the text and leave, or clear their ok flag, in one statement.
bool Fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

// Checks one header; true when the entry may be unpacked.
bool EntryAllowed(archive_entry* entry, std::string* error) {
  const char* raw = archive_entry_pathname(entry);
  // A missing name becomes an empty one, which IsSafeEntryName refuses; later code can therefore
  // use back() and the raw pathname without further checks.
  std::string name = raw ? raw : "";
  if (!IsSafeEntryName(name)) return Fail(error, "unsafe entry name \"" + name + "\"");
  if (archive_entry_hardlink(entry) || archive_entry_symlink(entry)) return Fail(error, "link entry \"" + name + "\"");
  auto type = archive_entry_filetype(entry);
  if (type != AE_IFREG && type != AE_IFDIR) return Fail(error, "entry \"" + name + "\" is not a file or folder");
  if (type == AE_IFREG && name.back() == '/') return Fail(error, "file entry \"" + name + "\" names a folder");
  return true;
}

std::string TooLarge(const UnpackLimits& limits) {
  return "it unpacks to more than " + std::to_string(limits.maxBytes) + " bytes";
}

// write may take fewer bytes than offered or be interrupted by a signal, so this continues from
// where it stopped until nothing is left.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Writes the data of the entry whose header was read last. written runs on across the whole
// package, so many small files count towards the limit just like one large file.
bool ExtractFile(archive* a, archive_entry* entry, const std::filesystem::path& target, const UnpackLimits& limits,
                 uint64_t& written, std::string* error) {
  std::error_code ec;
  // An archive need not list a folder before the files in it.
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return Fail(error, "can't create " + target.parent_path().string() + ": " + ec.message());
  // Executable bits survive (the game's programs); nothing else of the stored mode does.
  mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
  // O_NOFOLLOW makes the open fail when the target's last component is a symbolic link. O_TRUNC
  // means that a later entry of the same name replaces the earlier one.
  int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(error, "can't create " + target.string() + ": " + std::strerror(errno));
  std::vector<char> buffer(64 * 1024);
  bool ok = true;
  for (;;) {
    la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      ok = Fail(error, std::string("damaged entry: ") + archive_error_string(a));
      break;
    }
    // Counted before writing, so the chunk that crosses the limit never reaches the disk.
    written += static_cast<uint64_t>(n);
    if (written > limits.maxBytes) {
      ok = Fail(error, TooLarge(limits));
      break;
    }
    if (!WriteAll(fd, buffer.data(), static_cast<size_t>(n))) {
      ok = Fail(error, "can't write " + target.string() + ": " + std::strerror(errno));
      break;
    }
  }
  // close can report a write error that was held back until then; an earlier error keeps its own
  // text.
  if (close(fd) != 0 && ok) ok = Fail(error, "can't write " + target.string() + ": " + std::strerror(errno));
  return ok;
}

}  // namespace

bool IsSafeEntryName(const std::string& name) {
  if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos) return false;
  if (!ValidUtf8(name)) return false;
  std::string_view rest = name;
  // One trailing slash marks a folder and is dropped: "data/" passes, but "data//" leaves an empty
  // part and fails.
  if (rest.back() == '/') rest.remove_suffix(1);
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    // Whole parts are compared, so "a/../b" is refused while "..a" is an ordinary name.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

UnpackLimits LimitsForPackage(uint64_t packageBytes, uint64_t freeBytes) {
  UnpackLimits limits;
  // The division tests for overflow before multiplying; a product that wouldn't fit becomes
  // UINT64_MAX, which leaves the disk space to decide.
  const uint64_t ratio = packageBytes > UINT64_MAX / kMaxUnpackRatio ? UINT64_MAX : packageBytes * kMaxUnpackRatio;
  // Free space at or below the margin gives 0, as the unsigned subtraction would wrap. With a
  // limit of 0, any entry holding data is refused.
  const uint64_t disk = freeBytes > kUnpackDiskMargin ? freeBytes - kUnpackDiskMargin : 0;
  limits.maxBytes = std::min(ratio, disk);
  return limits;
}

bool UnpackZip(const std::filesystem::path& zip, const std::filesystem::path& destination, const UnpackLimits& limits,
               std::string* error) {
  // First pass: every header, before anything is written.
  {
    ArchivePtr a = OpenZip(zip);
    if (!a) return Fail(error, "not a zip file");
    uint64_t entries = 0;
    uint64_t declared = 0;
    archive_entry* entry = nullptr;
    for (;;) {
      int rc = archive_read_next_header(a.get(), &entry);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK) return Fail(error, std::string("damaged zip: ") + archive_error_string(a.get()));
      if (++entries > limits.maxEntries)
        return Fail(error, "more than " + std::to_string(limits.maxEntries) + " entries");
      if (!EntryAllowed(entry, error)) return false;
      // An honest header refuses a bomb before a byte of it is written; a lying one is caught
      // by the count of written bytes below.
      if (archive_entry_size_is_set(entry)) {
        const la_int64_t size = archive_entry_size(entry);
        // Sizes add up over all entries; a negative one adds nothing.
        declared += size > 0 ? static_cast<uint64_t>(size) : 0;
        if (declared > limits.maxBytes) return Fail(error, TooLarge(limits));
      }
    }
  }
  // The reader only moves forward, so the second pass needs a new one.
  ArchivePtr a = OpenZip(zip);
  if (!a) return Fail(error, "not a zip file");
  uint64_t written = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return true;
    if (rc != ARCHIVE_OK) return Fail(error, std::string("damaged zip: ") + archive_error_string(a.get()));
    // The headers are read again from the file, so each is checked again right before its name is
    // used.
    if (!EntryAllowed(entry, error)) return false;
    std::string name = archive_entry_pathname(entry);
    // Both "data/" and "data" lead to the same target path.
    if (name.back() == '/') name.pop_back();
    auto target = destination / std::filesystem::path(name);
    if (archive_entry_filetype(entry) == AE_IFDIR) {
      std::error_code ec;
      std::filesystem::create_directories(target, ec);
      if (ec) return Fail(error, "can't create " + target.string() + ": " + ec.message());
      continue;
    }
    if (!ExtractFile(a.get(), entry, target, limits, written, error)) return false;
  }
}

}  // namespace qv::update
