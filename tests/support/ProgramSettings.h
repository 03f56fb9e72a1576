#pragma once
// A settings file for program tests that run on a software renderer next to other builds: every
// costly screen effect off, so that a small window draws each frame quickly. Tests write it as
// the game's settings before the run.
#include <string>

#include "tests/support/TempDir.h"

namespace qv::test {

/// The "graphics" members of the quick settings; `extra` (", \"key\": value" pairs) adds to them.
inline std::string QuickGraphicsSettings(const std::string& extra = {}) {
  return R"({"graphics": {"aa": "off", "ssao": false, "ssr": false, "bloom": false, "shadows": false,)"
         R"( "volumetrics": false, "contact_shadows": false, "motion_blur": false, "dof": false)" +
         extra + "}}";
}

/// Writes the settings where a run with `APPDATA` = `data` reads them: a run with a script keeps
/// its data apart from the player's, under "Quorvane Tests".
inline void WriteQuickSettings(const TempDir& data, const std::string& extra = {}) {
  for (const char* game : {"Quorvane", "Quorvane Tests"}) {
    data.Write(std::string("Quorvane/") + game + "/settings.json", QuickGraphicsSettings(extra));
  }
}

}  // namespace qv::test
