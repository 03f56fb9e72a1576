/*
 * Parses JSON with nlohmann::json once a scan has bounded its bracket depth, so text nested too
 * deeply is refused before any tree is built. Both kinds of failure return a discarded value, with
 * a message when the caller passes a string for it.
 */
#include "app/core/Json.h"

namespace qv::json {

bool NestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    // Brackets inside strings do not count, and tracking escapes keeps \" from ending one early.
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      // Depth may go negative here; rejecting unbalanced brackets is left to the parser.
      case '}': --depth; break;
      default: break;
    }
  }
  return true;
}

nlohmann::json Parse(std::string_view text, int maxDepth, std::string* error) {
  nlohmann::json discarded(nlohmann::json::value_t::discarded);
  if (!NestingWithin(text, maxDepth)) {
    if (error) *error = "JSON nested deeper than " + std::to_string(maxDepth);
    return discarded;
  }
  if (!error) return nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // what() reads "[json.exception.parse_error.101] parse error at line 1, column 5: reason".
    const std::string what = e.what();
    // The search starts at "parse error" so that the first ": " found is the one between position
    // and reason.
    const std::size_t at = what.find(": ", what.find("parse error"));
    *error = "invalid JSON at byte " + std::to_string(e.byte) + ": " +
             (at == std::string::npos ? what : what.substr(at + 2));
  } catch (const nlohmann::json::exception& e) {
    *error = std::string("invalid JSON: ") + e.what();
  }
  return discarded;
}

}  // namespace qv::json
