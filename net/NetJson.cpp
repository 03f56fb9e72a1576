/*
 * Fixes the parse and dump settings for JSON exchanged with peers.
 */
#include "net/NetJson.h"

#include "app/core/Json.h"

namespace qv::net {

nlohmann::json ParseJson(std::string_view text) { return json::Parse(text, kMaxJsonDepth); }

std::string DumpJson(const nlohmann::json& value) {
  // The default strict handler would throw on invalid UTF-8.
  return value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qv::net
