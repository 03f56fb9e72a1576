/*
 * Asks an update feed whether a version newer than the given one is out. Check collects the JSON
 * for one id in memory, ParseFeed turns it into an Info, and a version comparison gives the
 * answer.
 */
#include "update/Update.h"

#include <nlohmann/json.hpp>

#include "app/core/Json.h"
#include "update/Http.h"
#include "update/Version.h"

namespace qv::update {
namespace {

// The feed comes from the network: a member of another kind counts as absent.
int64_t SizeMember(const nlohmann::json& doc) {
  const nlohmann::json* it = json::Member(doc, "size");
  if (!it) return 0;
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    // Values above INT64_MAX are capped, since a plain cast could make them negative.
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (it->is_number_integer()) return std::max<int64_t>(0, it->get<int64_t>());
  return 0;
}

}  // namespace

bool ParseFeed(const std::string& body, Info& info, std::string* error) {
  // Malformed JSON gives a discarded value instead of an exception; is_object() is false for it,
  // so isString is not reached.
  auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  auto isString = [&](const char* key) {
    const nlohmann::json* member = json::Member(doc, key);
    return member && member->is_string();
  };
  if (!doc.is_object() || !isString("version") || !isString("url")) {
    if (error) *error = "the update feed isn't valid";
    return false;
  }
  info.version = json::ReadString(doc, "version", "");
  info.url = json::ReadString(doc, "url", "");
  info.sha512 = json::ReadString(doc, "sha512", "");
  info.page = json::ReadString(doc, "page", "");
  info.notes = json::ReadString(doc, "notes", "");
  info.size = SizeMember(doc);
  return true;
}

bool Check(const std::string& updateFeed, const std::string& id, const std::string& version, Info* out, int timeoutMs,
           std::string* error) {
  std::string body;
  auto sink = [&](const char* data, uint64_t size, int64_t) {
    body.append(data, size);
    // Reaching the cap stops the transfer, so a body of exactly kMaxFeedBytes already fails.
    return body.size() < kMaxFeedBytes;
  };
  if (!HttpGet(JoinUrl(updateFeed, id + ".json"), timeoutMs, sink, error)) return false;
  Info info;
  if (!ParseFeed(body, info, error)) return false;
  if (out) *out = info;
  // False here means no newer version: out is already filled, and this step leaves error alone.
  return IsNewer(info.version, version);
}

}  // namespace qv::update
