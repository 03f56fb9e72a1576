#pragma once
// HTTP and HTTPS GET for the updater: the body streams to a callback in chunks, never held whole.
#include <cstdint>
#include <functional>
#include <string>

namespace qv::update {

/// Largest chunk handed to a body sink, in bytes.
inline constexpr size_t kHttpChunkBytes = 64 * 1024;
/// Redirections followed before a transfer gives up.
inline constexpr int kHttpMaxRedirects = 10;
inline constexpr const char* kUserAgent = "Quorvane-Updater/1.0";

/// Receives each chunk of a body: its bytes, their count, and the Content-Length the server
/// announced (0 when it gave none). Returning false stops the transfer.
using BodySink = std::function<bool(const char* data, uint64_t size, int64_t total)>;

/// Prepares the transfer library for the process. Call once on the main thread before any
/// thread transfers; later calls do nothing.
void InitNetwork();

/// GET of an http:// or https:// URL (UTF-8), following at most kHttpMaxRedirects redirections
/// and only to http or https. `timeoutMs` limits the connection and, separately, every stretch
/// without data: a slow but steady download is never cut. Only a 200 answer's body reaches the
/// sink. On failure returns false with, in `error` when given: "not a web address: <url>",
/// "couldn't reach <url> (error <transfer library code>)", "the server answered <status> for
/// <url>", "the download broke off", or "cancelled" when the sink stopped it and the error text
/// was still empty.
bool HttpGet(const std::string& url, int timeoutMs, const BodySink& sink, std::string* error = nullptr);

}  // namespace qv::update
