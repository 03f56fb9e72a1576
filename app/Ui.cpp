// The immediate-mode UI: context, style and the two fonts compiled into the program.
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_vulkan.h>

#include "app/Application.h"
#include "app/UiFonts.h"
#include "app/core/Log.h"
#include "fonts/Fonts.h"

namespace qv {
namespace {

// Latin-1, Latin Extended-A, Greek, Cyrillic, general punctuation and the euro sign.
const ImWchar kGlyphRanges[] = {0x0020, 0x00FF, 0x0100, 0x017F, 0x0370, 0x03FF, 0x0400,
                                0x052F, 0x2010, 0x205E, 0x20AC, 0x20AC, 0};

}  // namespace

void ReleaseUiFontPixels() {
  // The atlas's pixels (a 2048-square RGBA copy and its alpha source, about 21 MB) only feed the
  // font texture; once that exists they are dead weight. A backend that makes the texture again
  // rebuilds them from the fonts, which the atlas keeps.
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  if (atlas.TexID && (atlas.TexPixelsAlpha8 || atlas.TexPixelsRGBA32)) atlas.ClearTexData();
}

ImFont* AddUiFont(const char* name, float pixels) {
  const EmbeddedFile* file = FindEmbedded(embedded::Fonts(), name);
  if (!file) return nullptr;
  ImFontConfig config;
  // The bytes live in the program image: the atlas must neither copy nor free them.
  config.FontDataOwnedByAtlas = false;
  config.OversampleH = 2;
  return ImGui::GetIO().Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(file->data),
                                                    static_cast<int>(file->size), pixels, &config, kGlyphRanges);
}

void Application::StartUiFonts() {
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // no layout file is read or written
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
  ImGui::StyleColorsDark();
  ImGui::GetStyle().WindowRounding = 6.0f;
  ImGui::GetStyle().FrameRounding = 4.0f;

  // The text face is Noto Sans, the successor of the Droid Sans the UI was designed with.
  AddUiFont("NotoSans-Regular.ttf", 18.0f);  // the default font: the first one added
  context_.largeFont = AddUiFont("NotoSans-Regular.ttf", 26.0f);
  context_.titleFont = AddUiFont("Roboto-Medium.ttf", 56.0f);
  // Rasterising the glyphs into the atlas takes a few hundred milliseconds of one core: it runs
  // beside the renderer's start-up instead of after it. Nothing else touches the atlas until
  // SetUpUi waits for it.
  uiFontAtlas_ = std::async(std::launch::async, [atlas = io.Fonts] {
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    atlas->GetTexDataAsRGBA32(&pixels, &width, &height);
  });
}

void Application::SetUpUi() {
  if (uiFontAtlas_.valid()) uiFontAtlas_.get();
  if (useVulkan_) {
    // The Vulkan backend starts once the renderer's set-up is done (FinishVulkanStart); without
    // it the game still runs, its UI then not drawn.
    ImGui_ImplGlfw_InitForVulkan(window_.Native(), true);
  } else {
    ImGui_ImplGlfw_InitForOpenGL(window_.Native(), true);
    ImGui_ImplOpenGL3_Init("#version 450");
  }
  uiReady_ = true;
}

void Application::BeginUiFrame() {
  if (useVulkan_) {
    ImGui_ImplVulkan_NewFrame();
  } else {
    ImGui_ImplOpenGL3_NewFrame();  // makes the font texture on the first frame
  }
  ReleaseUiFontPixels();
  ImGui_ImplGlfw_NewFrame();
  // The VR panel's pointer must be in place before ImGui reads this frame's input.
  if (xr_.IsRunning()) UpdateVrPanelPointer();
  ImGui::NewFrame();
}

void Application::ShutDownUi() {
  if (!uiReady_) return;
  if (useVulkan_) {
    if (vkContext_.device) vkDeviceWaitIdle(vkContext_.device);
    vkUi_.Shutdown(vkContext_);
  } else {
    ImGui_ImplOpenGL3_Shutdown();
  }
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  uiReady_ = false;
}

}  // namespace qv
