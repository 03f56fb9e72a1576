#pragma once
// Addresses and version numbers of the update feed.
#include <cstdint>
#include <string>
#include <vector>

namespace qv::update {

/// A reference containing "://" is returned unchanged; otherwise base + "/" + reference, without
/// the "/" when base is empty or already ends in one. Nothing else is normalised.
std::string JoinUrl(const std::string& base, const std::string& reference);

/// The numbers of a dotted version: each "."-separated part's leading decimal number (leading
/// blanks and a sign accepted, no digits = 0), saturated at the 64-bit limits. "" gives {}.
std::vector<int64_t> ParseVersion(const std::string& version);

/// True when version a is later than b; missing trailing parts count 0, so 1.2 equals 1.2.0.
bool IsNewer(const std::string& a, const std::string& b);

}  // namespace qv::update
