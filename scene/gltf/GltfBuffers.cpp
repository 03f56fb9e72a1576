// Phase 2 of the reader: the bytes of buffers and images, from files, `data:` URIs or the GLB
// binary chunk. Nothing here decodes an image; `ImageBytes` only finds its encoded bytes.
#include <cctype>
#include <cstdio>
#include <utility>

#include "app/core/Base64.h"
#include "app/core/Log.h"
#include "scene/gltf/Gltf.h"

namespace qv::gltf {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// True for text that begins with a URI scheme ("file:", "http:") or a drive letter ("C:"):
/// letters, digits, "+", "-" and "." after a first letter, then ":".
bool HasScheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

/// `path` made absolute against the working folder and normalised, without a trailing
/// separator; nothing when the working folder cannot be read.
std::optional<std::filesystem::path> Absolute(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path result = std::filesystem::absolute(path.empty() ? "." : path, ec).lexically_normal();
  if (ec) return std::nullopt;
  if (!result.has_filename() && result.has_relative_path()) result = result.parent_path();
  return result;
}

/// A buffer's or image's URI as its file, or nothing with a warning naming the URI.
std::optional<std::filesystem::path> UriFile(const FileScope& scope, const char* what, size_t index,
                                             const std::string& uri) {
  auto file = ResolveUriFile(scope, uri);
  if (!file) {
    Log(kLogWarn, "%s: %s %zu uri \"%s\" leaves the game folder; ignored", scope.file.c_str(), what, index,
        uri.c_str());
  }
  return file;
}

}  // namespace

std::optional<std::filesystem::path> ResolveUriFile(const FileScope& scope, std::string_view uri) {
  // Decoded first: "%2e%2e/" climbs like "../", and "file%3A" is still a scheme.
  const std::string decoded = DecodeUri(uri);
  if (decoded.empty() || decoded.find('\0') != std::string::npos || HasScheme(decoded)) return std::nullopt;
  const std::filesystem::path relative(decoded);
  if (relative.has_root_name() || relative.has_root_directory()) return std::nullopt;
  const auto folder = Absolute(scope.folder);
  const auto root = scope.root.empty() ? folder : Absolute(scope.root);
  if (!folder || !root) return std::nullopt;
  std::filesystem::path file = (*folder / relative).lexically_normal();
  // Inside means below the root: a path relative to it that neither climbs nor is the root itself.
  const std::filesystem::path inside = file.lexically_relative(*root);
  if (inside.empty() || inside == "." || *inside.begin() == "..") return std::nullopt;
  return file;
}

std::vector<std::filesystem::path> BufferFiles(const Document& document) {
  std::vector<std::filesystem::path> files;
  for (const Buffer& buffer : document.buffers) {
    if (!buffer.file.empty()) files.push_back(buffer.file);
  }
  return files;
}

std::string DecodeUri(std::string_view uri) {
  std::string out;
  out.reserve(uri.size());
  for (size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] == '%' && i + 2 < uri.size()) {
      int hi = HexValue(uri[i + 1]), lo = HexValue(uri[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(uri[i]);
  }
  return out;
}

bool IsDataUri(std::string_view uri) { return uri.substr(0, 5) == "data:"; }

bool DecodeDataUri(std::string_view uri, std::vector<uint8_t>& out) {
  if (!IsDataUri(uri)) return false;
  size_t comma = uri.find(',');
  if (comma == std::string_view::npos) return false;
  std::string_view header = uri.substr(5, comma - 5), payload = uri.substr(comma + 1);
  if (header.size() >= 7 && header.substr(header.size() - 7) == ";base64") {
    auto bytes = Base64Decode(payload, Base64Padding::kOptional);
    if (!bytes) return false;
    out = std::move(*bytes);
    return true;
  }
  std::string text = DecodeUri(payload);
  out.assign(text.begin(), text.end());
  return true;
}

bool ReadFileBytes(const std::filesystem::path& path, std::vector<uint8_t>& out) {
  out.clear();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  auto size = std::filesystem::file_size(path, ec);
  if (!ec) out.reserve(size);
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), file)) > 0) out.insert(out.end(), chunk, chunk + n);
  bool ok = !std::ferror(file);
  std::fclose(file);
  return ok;
}

bool LoadBuffers(Document& doc, const FileScope& scope, std::string& error) {
  error.clear();
  for (size_t i = 0; i < doc.images.size(); ++i) {
    Image& image = doc.images[i];
    image.file.clear();
    if (image.bufferView != kNone || image.uri.empty() || IsDataUri(image.uri)) continue;
    if (auto file = UriFile(scope, "image", i, image.uri)) image.file = std::move(*file);
  }
  for (size_t i = 0; i < doc.buffers.size(); ++i) {
    Buffer& buffer = doc.buffers[i];
    std::string at = "buffers[" + std::to_string(i) + "]";
    std::vector<uint8_t> bytes;
    if (buffer.uri.empty()) {
      // glTF allows only the first buffer of a GLB to stand for the binary chunk.
      if (!doc.isGlb || i != 0) {
        error = at + ": no URI and no GLB binary chunk";
        return false;
      }
      bytes = std::move(doc.glbBinary);
      doc.glbBinary.clear();
    } else if (IsDataUri(buffer.uri)) {
      if (!DecodeDataUri(buffer.uri, bytes)) {
        error = at + ": malformed data URI";
        return false;
      }
    } else {
      auto file = UriFile(scope, "buffer", i, buffer.uri);
      if (!file) {
        error = at + ": the file is outside the game folder";
        return false;
      }
      if (!ReadFileBytes(*file, bytes)) {
        error = at + ": cannot read " + DecodeUri(buffer.uri);
        return false;
      }
      buffer.file = std::move(*file);
    }
    if (bytes.size() < buffer.byteLength) {
      error = at + ": " + std::to_string(bytes.size()) + " bytes where " + std::to_string(buffer.byteLength) +
              " are declared";
      return false;
    }
    bytes.resize(buffer.byteLength);
    buffer.data = std::move(bytes);
  }
  doc.buffersLoaded = true;
  return true;
}

bool ImageBytes(const Document& doc, int imageIndex, std::vector<uint8_t>& out) {
  out.clear();
  if (imageIndex < 0 || static_cast<size_t>(imageIndex) >= doc.images.size()) return false;
  const Image& image = doc.images[imageIndex];
  if (image.bufferView != kNone) {
    const BufferView& view = doc.bufferViews[image.bufferView];
    const Buffer& buffer = doc.buffers[view.buffer];
    // The parse checked the view against the declared length; the loaded bytes may be absent.
    if (buffer.data.size() < view.byteOffset + view.byteLength || view.byteLength == 0) return false;
    out.assign(buffer.data.begin() + view.byteOffset, buffer.data.begin() + view.byteOffset + view.byteLength);
    return true;
  }
  if (image.uri.empty()) return false;
  if (IsDataUri(image.uri)) return DecodeDataUri(image.uri, out) && !out.empty();
  return !image.file.empty() && ReadFileBytes(image.file, out) && !out.empty();
}

}  // namespace qv::gltf
