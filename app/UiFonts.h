#pragma once
// The UI fonts compiled into the program, added to the current Dear ImGui context's atlas.
struct ImFont;

namespace qv {

/// Adds the embedded TrueType file of that name ("NotoSans-Regular.ttf", "Roboto-Medium.ttf") at
/// that pixel height, with Latin, Greek and Cyrillic glyphs; the first font added is the
/// context's default. The atlas neither copies nor frees the bytes. Null when there is no such file.
ImFont* AddUiFont(const char* fileName, float pixels);
/// Frees the current atlas's CPU pixels once its backend has made the font texture from them;
/// nothing before that. Call between the backend's NewFrame and ImGui::NewFrame.
void ReleaseUiFontPixels();

}  // namespace qv
