#pragma once
// The texture cooker: a level's textures compressed into its ".qvcache" file.
#include <string>

namespace qv::cook {

/// Cooks one level's texture cache. On failure returns false with a short reason in `error`.
bool CookLevel(const std::string& levelPath, std::string& error);

}  // namespace qv::cook
