#include "fonts/Fonts.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "app/UiFonts.h"

namespace qv {
namespace {

TEST(Fonts, BothUiFontsAreCompiledIn) {
  for (const char* name : {"Roboto-Medium.ttf", "NotoSans-Regular.ttf"}) {
    const EmbeddedFile* font = FindEmbedded(embedded::Fonts(), name);
    ASSERT_NE(font, nullptr) << name;
    ASSERT_GT(font->size, 10000u) << name;
    // TrueType outlines start with the version 1.0 tag.
    EXPECT_EQ(font->data[0], 0x00);
    EXPECT_EQ(font->data[1], 0x01);
    EXPECT_EQ(font->data[2], 0x00);
    EXPECT_EQ(font->data[3], 0x00);
  }
  EXPECT_EQ(FindEmbedded(embedded::Fonts(), "DroidSans.ttf"), nullptr);
}

// The atlas's CPU pixels go once a backend has made the font texture from them (it names the
// texture), never before; a backend that makes its texture again gets the same pixels back, and
// the fonts the UI holds keep drawing.
TEST(Fonts, TheAtlasPixelsAreReleasedOnlyOnceTheFontTextureExistsAndComeBackTheSame) {
  ImGuiContext* context = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(640.0f, 480.0f);
  io.IniFilename = nullptr;
  AddUiFont("NotoSans-Regular.ttf", 18.0f);
  ImFont* title = AddUiFont("Roboto-Medium.ttf", 56.0f);
  ASSERT_NE(title, nullptr);
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  ASSERT_NE(pixels, nullptr);
  const std::vector<unsigned char> made(pixels, pixels + static_cast<size_t>(width) * height * 4);

  ReleaseUiFontPixels();  // no texture yet: a backend still has to read them
  EXPECT_NE(io.Fonts->TexPixelsRGBA32, nullptr);
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(7)));
  ReleaseUiFontPixels();
  EXPECT_EQ(io.Fonts->TexPixelsRGBA32, nullptr);
  EXPECT_EQ(io.Fonts->TexPixelsAlpha8, nullptr);

  for (int frame = 0; frame < 2; ++frame) {  // a new window shows from its second frame
    ImGui::NewFrame();
    ImGui::Begin("Window");
    ImGui::PushFont(title);
    ImGui::TextUnformatted("Quorvane");
    ImGui::PopFont();
    ImGui::End();
    ImGui::Render();
  }
  EXPECT_GT(ImGui::GetDrawData()->TotalVtxCount, 8 * 4);  // at least the title's glyphs
  EXPECT_NE(title->FindGlyphNoFallback('Q'), nullptr);

  int width2 = 0, height2 = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width2, &height2);
  ASSERT_EQ(width2, width);
  ASSERT_EQ(height2, height);
  EXPECT_TRUE(std::equal(made.begin(), made.end(), pixels));
  ImGui::DestroyContext(context);
}

}  // namespace
}  // namespace qv
