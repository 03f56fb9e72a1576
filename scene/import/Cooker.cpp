#include "scene/import/Cooker.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <exception>
#include <thread>
#include <utility>

#include "app/core/Log.h"
#include "app/core/WorkerPool.h"
#include "platform/Files.h"
#include "render/Gl.h"
#include "scene/import/SceneLoading.h"

namespace qv::cook {
namespace {

/// One pair's image as the decoder left it; `reason` says why there are no pixels.
struct DecodeResult {
  DecodedImage image;
  bool ok = false;
  std::string reason;
};

DecodeResult DecodeImage(const gltf::Document& doc, int image) {
  DecodeResult result;
  std::vector<uint8_t> bytes;
  if (!ImageBytes(doc, image, bytes)) {
    const gltf::Image& source = doc.images[image];
    result.reason = gltf::IsDataUri(source.uri) || source.uri.empty() ? "no image data"
                    : source.file.empty() ? "file outside the game folder " + gltf::DecodeUri(source.uri)
                                          : "missing file " + gltf::DecodeUri(source.uri);
    return result;
  }
  result.ok = DecodeImageRGBA8(bytes.data(), bytes.size(), result.image.pixels, result.image.width, result.image.height,
                               &result.reason);
  return result;
}

/// Decodes the pairs' images on the worker pool, in order and at most `ahead` images beyond the
/// one the caller takes, so a level of many large images never holds them all decoded at once.
/// The pool's loop runs on a thread of its own while the caller compresses.
class DecodeAhead {
 public:
  DecodeAhead(const gltf::Document& doc, const std::vector<CookedKey>& pairs)
      : doc_(doc), pairs_(pairs), results_(pairs.size()), ready_(pairs.size(), 0) {
    WorkerPool* pool = &WorkerPool::Instance();
    ahead_ = pool->WorkerCount() + 1;
    // Claims go in ascending order and each waits only for the caller to catch up, so the image
    // the caller waits for is always being decoded by someone: no deadlock.
    feeder_ = std::thread([this, pool] {
      pool->ParallelFor(pairs_.size(), 1, [this](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) DecodeOne(i);
      });
    });
  }

  ~DecodeAhead() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    feeder_.join();
  }

  DecodeAhead(const DecodeAhead&) = delete;
  DecodeAhead& operator=(const DecodeAhead&) = delete;

  /// Waits for pair i's image (pairs are taken in order) and hands it over.
  DecodeResult Take(size_t i) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ready_[i] != 0; });
    DecodeResult result = std::move(results_[i]);
    taken_ = i + 1;
    lock.unlock();
    changed_.notify_all();
    return result;
  }

 private:
  void DecodeOne(size_t i) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || i < taken_ + ahead_; });
    }
    DecodeResult result;
    bool stopped;
    {
      std::lock_guard lock(mutex_);
      stopped = stop_;
    }
    if (!stopped) {
      try {
        result = DecodeImage(doc_, pairs_[i].first);
      } catch (const std::exception& e) {  // out of memory: the pool's loops must not throw
        result = DecodeResult();
        result.reason = e.what();
      }
    }
    {
      std::lock_guard lock(mutex_);
      results_[i] = std::move(result);
      ready_[i] = 1;
    }
    changed_.notify_all();
  }

  const gltf::Document& doc_;
  const std::vector<CookedKey>& pairs_;
  size_t ahead_ = 1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<DecodeResult> results_;
  std::vector<char> ready_;
  size_t taken_ = 0;
  bool stop_ = false;
  std::thread feeder_;
};

/// Little-endian writes to the cache file; once a write fails every later one is skipped and
/// Good() stays false.
class CacheWriter {
 public:
  explicit CacheWriter(const std::filesystem::path& path) : out_(path, std::ios::binary | std::ios::trunc) {}

  void Bytes(const void* data, size_t count) {
    if (out_) out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(count));
  }

  template <typename T>
  void Little(T value) {
    uint8_t bytes[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    Bytes(bytes, sizeof(T));
  }

  bool Good() const { return static_cast<bool>(out_); }

  /// Flushes and closes; true when every write, the flush and the close succeeded.
  bool Finish() {
    if (out_) out_.flush();
    const bool good = static_cast<bool>(out_);
    out_.close();
    return good && !out_.fail();
  }

 private:
  std::ofstream out_;
};

struct CookTotals {
  uint64_t rawBytes = 0;
  uint64_t gpuBytes = 0;
};

/// Uploads the image and its downsampled levels to the bound texture with a BPTC internal format,
/// letting the driver compress them, and reads every compressed level back, down to 1 x 1. A
/// level the driver did not compress, or not to the size BPTC has, ends the chain unkept.
std::vector<TextureMipLevel> CompressChain(DecodedImage image, bool srgb, CookTotals& totals) {
  const GLenum format = srgb ? GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM : GL_COMPRESSED_RGBA_BPTC_UNORM;
  std::vector<TextureMipLevel> levels;
  for (GLint level = 0;; ++level) {
    gl::glTexImage2D(GL_TEXTURE_2D, level, static_cast<GLint>(format), image.width, image.height, 0, GL_RGBA,
                     GL_UNSIGNED_BYTE, image.pixels.data());
    GLint compressed = 0, size = 0;
    gl::glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_COMPRESSED, &compressed);
    if (!compressed) break;
    gl::glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_COMPRESSED_IMAGE_SIZE, &size);
    if (size <= 0 || static_cast<uint64_t>(size) !=
                         BptcLevelBytes(static_cast<uint32_t>(image.width), static_cast<uint32_t>(image.height)))
      break;
    TextureMipLevel out{image.width, image.height, std::vector<uint8_t>(static_cast<size_t>(size))};
    gl::glGetCompressedTexImage(GL_TEXTURE_2D, level, out.bytes.data());
    totals.rawBytes += static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height) * 4;
    totals.gpuBytes += static_cast<uint64_t>(size);
    levels.push_back(std::move(out));
    if (image.width == 1 && image.height == 1) break;
    image = Downsample(image.pixels.data(), image.width, image.height);
  }
  return levels;
}

void WriteEntry(CacheWriter& writer, const CookedKey& pair, const std::vector<TextureMipLevel>& levels) {
  writer.Little(static_cast<uint32_t>(pair.first));
  writer.Little(static_cast<uint8_t>(pair.second ? 1 : 0));
  writer.Little(static_cast<uint32_t>(levels.size()));
  for (const TextureMipLevel& level : levels) {
    writer.Little(static_cast<uint32_t>(level.width));
    writer.Little(static_cast<uint32_t>(level.height));
    writer.Little(static_cast<uint32_t>(level.bytes.size()));
    writer.Bytes(level.bytes.data(), level.bytes.size());
  }
}

bool Fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

}  // namespace

DecodedImage Downsample(const uint8_t* pixels, int width, int height) {
  DecodedImage out;
  out.width = std::max(1, width / 2);
  out.height = std::max(1, height / 2);
  out.pixels.resize(static_cast<size_t>(out.width) * static_cast<size_t>(out.height) * 4);
  auto texel = [&](int x, int y) {
    return pixels + (static_cast<size_t>(std::min(y, height - 1)) * static_cast<size_t>(width) +
                     static_cast<size_t>(std::min(x, width - 1))) *
                        4;
  };
  uint8_t* to = out.pixels.data();
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x, to += 4) {
      const uint8_t* a = texel(2 * x, 2 * y);
      const uint8_t* b = texel(2 * x + 1, 2 * y);
      const uint8_t* c = texel(2 * x, 2 * y + 1);
      const uint8_t* d = texel(2 * x + 1, 2 * y + 1);
      for (int k = 0; k < 4; ++k) to[k] = static_cast<uint8_t>((a[k] + b[k] + c[k] + d[k] + 2) >> 2);
    }
  }
  return out;
}

bool CookLevel(const std::string& levelPath, std::string* error) {
  const auto start = std::chrono::steady_clock::now();
  const std::filesystem::path file(levelPath);
  gltf::Document doc;
  std::string readError;
  if (!gltf::ParseFile(file, doc, readError) || !gltf::LoadBuffers(doc, FileScopeOf(levelPath), readError))
    return Fail(error, "could not read " + levelPath);

  const std::vector<CookedKey> pairs = MaterialImagePairs(doc);
  const std::string cachePath = CachePath(levelPath);
  // Written under another name and renamed when complete: the header carries the level's hash
  // from the first bytes on, so a cut-off cache under the real name would be trusted.
  const std::filesystem::path temp = cachePath + ".tmp";
  CookTotals totals;
  bool written = false;
  {
    CacheWriter writer(temp);
    writer.Bytes(kCacheMagic, sizeof(kCacheMagic));
    writer.Little(kCacheVersion);
    writer.Little(LevelHash(levelPath));
    writer.Little(static_cast<uint32_t>(pairs.size()));

    GLuint texture = 0;
    gl::glGenTextures(1, &texture);
    gl::glBindTexture(GL_TEXTURE_2D, texture);
    gl::glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl::glPixelStorei(GL_PACK_ALIGNMENT, 1);
    {
      DecodeAhead decoder(doc, pairs);
      for (size_t i = 0; i < pairs.size() && writer.Good(); ++i) {
        DecodeResult decoded = decoder.Take(i);
        std::vector<TextureMipLevel> levels;
        if (decoded.ok) {
          levels = CompressChain(std::move(decoded.image), pairs[i].second, totals);
        } else {
          Log(kLogWarn, "Image %d of %s is not cooked (%s); it will be decoded when the level loads", pairs[i].first,
              levelPath.c_str(), decoded.reason.c_str());
        }
        WriteEntry(writer, pairs[i], levels);
      }
    }
    gl::glBindTexture(GL_TEXTURE_2D, 0);
    gl::glDeleteTextures(1, &texture);
    written = writer.Finish();
  }
  if (!written || !platform::ReplaceFile(temp, cachePath)) {
    platform::RemoveFile(temp);
    return Fail(error, "could not write " + cachePath);
  }

  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  constexpr double kMiB = 1024.0 * 1024.0;
  Log(kLogInfo, "Cooked %s: %zu textures, %.1f MB -> %.1f MB GPU memory (BC7), %.0f ms", levelPath.c_str(),
      pairs.size(), static_cast<double>(totals.rawBytes) / kMiB, static_cast<double>(totals.gpuBytes) / kMiB, ms);
  return true;
}

}  // namespace qv::cook
