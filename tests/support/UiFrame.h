#pragma once
// A Dear ImGui context without a window: a fixed display size, the default font built, frames
// begun and ended by hand, the mouse placed by the test, and the text that widgets drew in a
// frame read back through the UI's own text log. The library ends that log at the end of the
// first top-level window drawn after it began and hands it to the clipboard, which is ours here.
#include <imgui.h>
#include <imgui_internal.h>

#include <string>

namespace qv::test {

class UiFrame {
 public:
  explicit UiFrame(ImVec2 display = ImVec2(1280.0f, 720.0f)) {
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = display;
    io.IniFilename = nullptr;
    // As the real renderer backends: long texts may pass 65536 vertices in one draw list.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    // Keys are pressed by their UI names: io.KeysDown[ImGuiKey_Enter].
    for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = key;
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  }
  ~UiFrame() { ImGui::DestroyContext(context_); }
  UiFrame(const UiFrame&) = delete;
  UiFrame& operator=(const UiFrame&) = delete;

  /// Starts a frame; `logText` collects the text widgets draw up to the end of the next
  /// top-level window (tooltips of its items included).
  void Begin(bool logText = false) {
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 1.0f / 60.0f;
    io.ClipboardUserData = &logged_;
    io.SetClipboardTextFn = [](void* user, const char* text) { *static_cast<std::string*>(user) += text; };
    logged_.clear();
    ImGui::NewFrame();
    if (logText) ImGui::LogToClipboard();
  }
  /// Ends the frame; the logged text, one widget's text per line.
  std::string End() {
    if (GImGui->LogEnabled) ImGui::LogFinish();
    ImGui::Render();
    return logged_;
  }
  /// Every Begin of the frame had its End (only the implicit window is open).
  static bool Balanced() { return GImGui->CurrentWindowStack.Size == 1; }

  static void Mouse(ImVec2 position, bool down) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = position;
    io.MouseDown[0] = down;
  }

 private:
  ImGuiContext* context_ = nullptr;
  std::string logged_;
};

/// A draw list of the current frame, for drawing functions that take one.
class TestDrawList {
 public:
  TestDrawList() : list_(ImGui::GetDrawListSharedData()) {
    list_._ResetForNewFrame();
    list_.PushTextureID(ImGui::GetIO().Fonts->TexID);
    list_.PushClipRectFullScreen();
  }
  ImDrawList& operator*() { return list_; }
  ImDrawList* operator->() { return &list_; }

  /// The bounds of every vertex of one colour; false when none has it.
  bool Bounds(ImU32 colour, ImVec2& min, ImVec2& max) const {
    bool found = false;
    for (const ImDrawVert& v : list_.VtxBuffer) {
      if (v.col != colour) continue;
      if (!found) {
        min = max = v.pos;
        found = true;
      }
      min = ImMin(min, v.pos);
      max = ImMax(max, v.pos);
    }
    return found;
  }
  bool Has(ImU32 colour) const {
    ImVec2 a, b;
    return Bounds(colour, a, b);
  }
  int VertexCount() const { return list_.VtxBuffer.Size; }

 private:
  ImDrawList list_;
};

}  // namespace qv::test
