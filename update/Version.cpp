/*
 * Builds the feed's addresses and compares dotted version numbers. IsNewer turns both versions
 * into number lists with ParseVersion, which cuts the text at the dots and hands each part to
 * LeadingNumber, then lets the leftmost difference decide. Odd text is no error: a part without
 * digits counts as 0.
 */
#include "update/Version.h"

#include <algorithm>
#include <limits>

namespace qv::update {
namespace {

int64_t LeadingNumber(const std::string& part) {
  size_t i = 0;
  while (i < part.size() && (part[i] == ' ' || (part[i] >= '\t' && part[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < part.size() && (part[i] == '+' || part[i] == '-')) negative = part[i++] == '-';
  // Accumulated as a negative number, whose range is one larger, then saturated.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i) {
    int digit = part[i] - '0';
    // The division rounds toward zero, so this is the smallest value that can still take the
    // digit. For digit 8 it is -922337203685477580, which times 10 less 8 gives exactly kMin.
    if (value < (kMin + digit) / 10) {
      value = kMin;
    } else {
      value = value * 10 - digit;
    }
  }
  if (negative) return value;
  return value == kMin ? std::numeric_limits<int64_t>::max() : -value;
}

}  // namespace

std::string JoinUrl(const std::string& base, const std::string& reference) {
  if (reference.find("://") != std::string::npos) return reference;
  if (base.empty() || base.back() == '/') return base + reference;
  return base + "/" + reference;
}

std::vector<int64_t> ParseVersion(const std::string& version) {
  std::vector<int64_t> numbers;
  if (version.empty()) return numbers;
  size_t start = 0;
  for (;;) {
    size_t dot = version.find('.', start);
    // For the last part dot is npos, so the length runs past the end and substr takes the rest.
    numbers.push_back(LeadingNumber(version.substr(start, dot - start)));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return numbers;
}

bool IsNewer(const std::string& a, const std::string& b) {
  auto x = ParseVersion(a);
  auto y = ParseVersion(b);
  size_t n = std::max(x.size(), y.size());
  x.resize(n, 0);
  y.resize(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return x[i] > y[i];
  }
  return false;
}

}  // namespace qv::update
