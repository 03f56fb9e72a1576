// settings.json at shutdown and after pause or fullscreen changes.
#include "app/Application.h"

namespace qv {

// The settings file's reader and writer arrive with the render settings; until then a run
// leaves settings.json as it found it.
void Application::SaveSettings() {}

}  // namespace qv
