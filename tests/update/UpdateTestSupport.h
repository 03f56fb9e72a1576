#pragma once
// Fixtures of the updater tests: a small HTTP server on 127.0.0.1 that serves a table of
// answers, zip packages built entry by entry, and Ed25519 keys made for the test.
#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/core/Base64.h"
#include "update/Signature.h"

namespace qv::test {

/// One canned answer.
struct HttpAnswer {
  int status = 200;
  std::string body;
  bool contentLength = true;  // false: no Content-Length, the body ends when the connection closes
  std::string location;       // a Location header (redirections)
};

/// Serves its table to one connection at a time until destroyed or, at the latest, after
/// `lifetime`; the port is chosen by the system, so parallel tests never collide. Unknown paths
/// get 404.
class HttpTestServer {
 public:
  explicit HttpTestServer(std::chrono::seconds lifetime = std::chrono::seconds(120)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(listener_, 16);
    socklen_t length = sizeof(address);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    deadline_ = std::chrono::steady_clock::now() + lifetime;
    thread_ = std::thread([this] { Serve(); });
  }
  ~HttpTestServer() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  void Set(const std::string& path, HttpAnswer answer) {
    std::lock_guard lock(mutex_);
    table_[path] = std::move(answer);
  }
  /// "http://127.0.0.1:<port>" (no trailing "/").
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  /// Request lines seen so far ("GET /x HTTP/1.1" and the User-Agent header).
  std::vector<std::string> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_ && std::chrono::steady_clock::now() < deadline_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      Answer(client);
      close(client);
    }
  }

  void Answer(int client) {
    std::string request;
    char buffer[4096];
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536 &&
           std::chrono::steady_clock::now() < until) {
      pollfd p{client, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = read(client, buffer, sizeof(buffer));
      if (n <= 0) return;
      request.append(buffer, static_cast<size_t>(n));
    }
    std::string line = request.substr(0, request.find("\r\n"));
    std::string path = line.substr(line.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    HttpAnswer answer{404, "not found"};
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(line);
      auto agent = request.find("User-Agent: ");
      if (agent != std::string::npos) requests_.push_back(request.substr(agent, request.find("\r\n", agent) - agent));
      auto it = table_.find(path);
      if (it != table_.end()) answer = it->second;
    }
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nConnection: close\r\n";
    if (answer.contentLength) head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    if (!answer.location.empty()) head += "Location: " + answer.location + "\r\n";
    head += "\r\n";
    Send(client, head);
    Send(client, answer.body);
  }

  static void Send(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;  // the client went away (a cancelled or refused transfer)
      done += static_cast<size_t>(n);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::chrono::steady_clock::time_point deadline_;
  std::mutex mutex_;
  std::map<std::string, HttpAnswer> table_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

/// One entry of a test package.
struct ZipEntry {
  enum Kind { kFile, kFolder, kSymlink };
  std::string name;
  std::string content;  // the bytes of a file, the target of a link
  Kind kind = kFile;
  int mode = 0644;
};

/// A zip (stored, not compressed) of exactly these entries, names unchecked.
inline std::string MakeZip(const std::vector<ZipEntry>& entries) {
  std::vector<char> out(1024 + entries.size() * 256);
  for (const auto& e : entries) out.resize(out.size() + e.content.size());
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_options(a, "zip:compression=store");
  archive_write_open_memory(a, out.data(), out.size(), &used);
  archive_entry* entry = archive_entry_new();
  for (const auto& e : entries) {
    archive_entry_clear(entry);
    archive_entry_set_pathname(entry, e.name.c_str());
    if (e.kind == ZipEntry::kFolder) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else if (e.kind == ZipEntry::kSymlink) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.content.c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, e.mode);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, entry);
    if (e.kind == ZipEntry::kFile && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
  }
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);
  return std::string(out.data(), used);
}

/// A zip bomb: one file entry `name` of `bytes` zero bytes, deflated (about a thousandth of its
/// size). With `lie`, the headers declare 1000 bytes instead, as a crafted package may.
inline std::string MakeZerosZip(const std::string& name, uint64_t bytes, bool lie) {
  std::vector<char> out(bytes / 500 + (1 << 20));
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_options(a, "zip:compression=deflate");
  archive_write_open_memory(a, out.data(), out.size(), &used);
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, name.c_str());
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0755);
  archive_entry_set_size(entry, static_cast<la_int64_t>(bytes));
  archive_write_header(a, entry);
  const std::vector<char> zeros(1 << 20, 0);
  for (uint64_t left = bytes; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
    archive_write_data(a, zeros.data(), n);
    left -= n;
  }
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);
  std::string zip(out.data(), used);
  if (!lie) return zip;
  // The uncompressed size in every record that carries one: the local header (offset 22), the
  // data descriptor (12) and the central directory (24).
  auto put32 = [&zip](size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  const auto size32 = static_cast<uint32_t>(bytes);
  auto patch = [&](const char* signature, size_t offset) {
    for (size_t at = zip.find(signature, 0, 4); at != std::string::npos; at = zip.find(signature, at + 4, 4)) {
      uint32_t value = 0;
      for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(zip[at + offset + i]);
      if (value == size32) put32(at + offset, 1000);
    }
  };
  patch("PK\x03\x04", 22);
  patch("PK\x07\x08", 12);
  patch("PK\x01\x02", 24);
  return zip;
}

inline update::Sha512Digest Sha512(const std::string& bytes) {
  update::Sha512Digest digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha512(), nullptr);
  return digest;
}

inline std::string Sha512Base64(const std::string& bytes) { return Base64Encode(Sha512(bytes)); }

/// An Ed25519 key pair made for one test: the public key as game.json carries it, and signatures
/// as the .sig file carries them.
class TestSigningKey {
 public:
  TestSigningKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~TestSigningKey() { EVP_PKEY_free(key_); }
  TestSigningKey(const TestSigningKey&) = delete;
  TestSigningKey& operator=(const TestSigningKey&) = delete;

  std::string PublicBase64() const {
    std::vector<uint8_t> raw(32);
    size_t length = raw.size();
    EVP_PKEY_get_raw_public_key(key_, raw.data(), &length);
    return Base64Encode(raw);
  }
  /// Base64 of the signature over the package's SHA-512 digest.
  std::string Sign(const std::string& package) const {
    auto digest = Sha512(package);
    std::vector<uint8_t> signature(64);
    size_t length = signature.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, signature.data(), &length, digest.data(), digest.size());
    EVP_MD_CTX_free(ctx);
    return Base64Encode(signature);
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

}  // namespace qv::test
