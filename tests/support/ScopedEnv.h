#pragma once
// Sets or unsets environment variables for one scope and puts the previous values back after.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Environment.h"

namespace qv::test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  /// nullopt unsets the variable.
  void Set(const char* name, std::optional<std::string> value) {
    saved_.emplace_back(name, platform::GetEnv(name));
    Apply(name, value);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Apply(it->first, it->second);
  }

 private:
  static void Apply(const char* name, const std::optional<std::string>& value) {
    if (value) {
      platform::SetEnv(name, *value);
    } else {
      platform::UnsetEnv(name);
    }
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

}  // namespace qv::test
