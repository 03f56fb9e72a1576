/*
 * Runs one blocking GET through libcurl and hands the body to the caller's sink as it arrives.
 * HttpGet checks the URL, sets up a Transfer on its stack and passes it to both callbacks: OnBody
 * filters by status and feeds the sink, OnProgress watches for silence. The callbacks can only
 * make libcurl abort, so they leave the reason in the Transfer, and HttpGet turns those flags, the
 * status and libcurl's code into one error text.
 */
#include "update/Http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

namespace qv::update {
namespace {

constexpr size_t kMaxHostChars = 255;
constexpr size_t kMaxPathChars = 2047;

// Shared by HttpGet and the two callbacks during one curl_easy_perform. A status of 0 means that
// no response code has been read yet.
struct Transfer {
  CURL* curl = nullptr;
  const BodySink* sink = nullptr;
  long status = 0;
  bool statusBad = false;  // the answer was not 200: its body is not passed on
  bool sinkStopped = false;
  int64_t contentLength = 0;
  int timeoutMs = 0;
  std::chrono::steady_clock::time_point lastData;
  curl_off_t lastReceived = 0;
  bool stalled = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t bytes = size * count;
  // Read once, at the first body data. libcurl reports an unknown length as -1, which becomes the
  // 0 that sinks expect.
  if (t.status == 0) {
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.status);
    curl_off_t length = -1;
    curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    t.contentLength = length > 0 ? static_cast<int64_t>(length) : 0;
  }
  if (t.status != 200) {
    t.statusBad = true;
    // Any count other than the one offered makes libcurl end the transfer with a write error.
    return 0;
  }
  for (size_t done = 0; done < bytes;) {
    // Keeps the promised chunk size whatever libcurl delivers: 100000 bytes reach the sink as
    // 65536 and then 34464.
    size_t chunk = std::min(bytes - done, kHttpChunkBytes);
    if (!(*t.sink)(data + done, chunk, t.contentLength)) {
      t.sinkStopped = true;
      return 0;
    }
    done += chunk;
  }
  return bytes;
}

// The time-out applies to every stretch without data, not to the whole transfer.
int OnProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  auto now = std::chrono::steady_clock::now();
  // Compares for any change, not just growth, so a counter that starts again after a redirection
  // also counts as activity.
  if (received != t.lastReceived) {
    t.lastReceived = received;
    t.lastData = now;
    return 0;
  }
  if (now - t.lastData > std::chrono::milliseconds(t.timeoutMs)) {
    t.stalled = true;
    return 1;
  }
  return 0;
}

// True for an http or https URL with a host and a path within the limits.
bool IsWebAddress(const std::string& url) {
  CURLU* parts = curl_url();
  if (!parts) return false;
  // The flag lets the parser accept schemes libcurl doesn't support; the comparison below then
  // decides which ones pass.
  bool ok = curl_url_set(parts, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  char* scheme = nullptr;
  char* host = nullptr;
  char* path = nullptr;
  ok = ok && curl_url_get(parts, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
       curl_url_get(parts, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
       curl_url_get(parts, CURLUPART_PATH, &path, 0) == CURLUE_OK;
  if (ok) {
    std::string s = scheme;
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    ok = (s == "http" || s == "https") && host[0] != '\0' && std::strlen(host) <= kMaxHostChars &&
         std::strlen(path) <= kMaxPathChars;
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(path);
  curl_url_cleanup(parts);
  return ok;
}

void SetError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

}  // namespace

void InitNetwork() {
  static std::once_flag once;
  // HttpGet comes through here too, so concurrent first transfers still initialise libcurl just
  // once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool HttpGet(const std::string& url, int timeoutMs, const BodySink& sink, std::string* error) {
  InitNetwork();
  if (!IsWebAddress(url)) {
    SetError(error, "not a web address: " + url);
    return false;
  }
  Transfer t;
  t.curl = curl_easy_init();
  if (!t.curl) {
    SetError(error, "couldn't reach " + url + " (error " + std::to_string(CURLE_FAILED_INIT) + ")");
    return false;
  }
  t.sink = &sink;
  // Zero would make libcurl fall back to its own default connection time-out, so the smallest
  // limit is 1 ms.
  t.timeoutMs = timeoutMs > 0 ? timeoutMs : 1;
  t.lastData = std::chrono::steady_clock::now();
  CURL* c = t.curl;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(kHttpMaxRedirects));
  curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.timeoutMs));
  // Keeps libcurl from using signals, which matters when transfers run on several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kHttpChunkBytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  CURLcode rc = curl_easy_perform(c);
  // An answer without a body may never reach OnBody, so its status is fetched here, while the
  // handle still exists.
  if (t.status == 0) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.status);
  curl_easy_cleanup(c);

  // Must come first: a stopped sink also shows up as status 200 with a write error, which would
  // read as a broken download below. Text the sink's owner already put in error is kept.
  if (t.sinkStopped) {
    if (error && error->empty()) *error = "cancelled";
    return false;
  }
  if (t.status != 0 && t.status != 200 && (rc == CURLE_OK || t.statusBad)) {
    SetError(error, "the server answered " + std::to_string(t.status) + " for " + url);
    return false;
  }
  if (rc == CURLE_OK && t.status == 200) return true;
  if (t.status == 200) {
    SetError(error, "the download broke off");
  } else if (t.status != 0) {
    // Reached when libcurl itself failed on another status, such as a 302 left over after too many
    // redirections.
    SetError(error, "the server answered " + std::to_string(t.status) + " for " + url);
  } else {
    // A stall ends as "aborted by callback" in rc, so the time-out code is reported in its place.
    int code = t.stalled ? static_cast<int>(CURLE_OPERATION_TIMEDOUT) : static_cast<int>(rc);
    SetError(error, "couldn't reach " + url + " (error " + std::to_string(code) + ")");
  }
  return false;
}

}  // namespace qv::update
