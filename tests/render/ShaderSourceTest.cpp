// The embedded shader library and the source text handed to the GL compiler: lookup, include
// expansion and define insertion, on small tables made for each case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/Log.h"
#include "render/Shader.h"
#include "shaders/EmbeddedShaders.h"
#include "tests/support/CaptureStderr.h"

namespace qv {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// A table of (name, text) pairs that outlives its EmbeddedFile views.
class FakeLibrary {
 public:
  explicit FakeLibrary(Files files) : files_(std::move(files)) {
    for (const auto& [name, text] : files_) {
      table_.push_back({name, reinterpret_cast<const unsigned char*>(text.data()), text.size()});
    }
  }
  FakeLibrary(const FakeLibrary&) = delete;
  FakeLibrary& operator=(const FakeLibrary&) = delete;
  std::span<const EmbeddedFile> Table() const { return table_; }

 private:
  Files files_;
  std::vector<EmbeddedFile> table_;
};

TEST(ShaderLibrary, IsSortedByNameAndFollowsTheVersionLineRules) {
  const auto table = embedded::EmbeddedShaders();
  ASSERT_FALSE(table.empty());
  for (size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].name, table[i].name);
  for (const EmbeddedFile& file : table) {
    const std::string_view text = file.Text();
    SCOPED_TRACE(std::string(file.name));
    if (file.name.ends_with(".glsl")) {
      EXPECT_FALSE(text.starts_with("#version")) << "include files carry no version line";
    } else if (file.name.starts_with("vk_")) {
      EXPECT_TRUE(text.starts_with("#version 460\n"));
    } else {
      EXPECT_TRUE(text.starts_with("#version 450 core\n") || text.starts_with("#version 450\n"));
    }
  }
  EXPECT_TRUE(FindShaderSource("fullscreen.vert").has_value());
}

TEST(ShaderSource, NamesMatchExactlyAndAMissOnlyLogs) {
  const FakeLibrary library(Files{{"sky.frag", "#version 450 core\nvoid main() {}\n"}});
  for (const char* name : {"Sky.frag", "sky.frag ", "sky", ""}) {
    test::CaptureStderr err;
    EXPECT_EQ(Shader::PrepareSource(name, "", library.Table()), std::nullopt) << name;
    EXPECT_EQ(err.Text(), "[Quorvane] error Shader '" + std::string(name) + "' is not embedded\n");
  }
}

TEST(ShaderSource, WithoutIncludesTheTextIsKeptByteForByte) {
  // No newline at the end, a blank-prefixed "#include"-free text, CR LF line ends: all kept.
  const std::string text = "#version 450 core\r\nvoid main() {}\n\n// end";
  const FakeLibrary library(Files{{"a.frag", text}});
  EXPECT_EQ(Shader::PrepareSource("a.frag", "", library.Table()), text);
}

TEST(ShaderSource, DefinesGoAfterTheFirstLineOrInFrontOfALoneLine) {
  const FakeLibrary library(Files{{"a.frag", "#version 450 core\nvoid main() {}"}, {"one.frag", "void main() {}"}});
  EXPECT_EQ(Shader::PrepareSource("a.frag", "#define MSAA 1\n", library.Table()),
            "#version 450 core\n#define MSAA 1\nvoid main() {}");
  EXPECT_EQ(Shader::PrepareSource("one.frag", "#define X\n", library.Table()), "#define X\nvoid main() {}");
}

TEST(ShaderSource, IncludesExpandAtColumnZeroAndEveryLineEndsWithANewline) {
  const FakeLibrary library(Files{
      {"main.frag",
       "#version 450 core\n#include \"common.glsl\"\n  #include \"common.glsl\"\n"
       "#include \"missing.glsl\"\n#ifdef VULKAN\n#include \"common.glsl\"\n#endif\nvoid main() {}"},
      {"common.glsl", "float Half(float x) { return x * 0.5; }"},
  });
  test::CaptureStderr err;
  const auto text = Shader::PrepareSource("main.frag", "", library.Table());
  EXPECT_EQ(text,
            "#version 450 core\n"
            "float Half(float x) { return x * 0.5; }\n\n"  // the include's own line end, then the line's
            "  #include \"common.glsl\"\n"                 // indented: not an include
            "\n"                                           // missing: contributes nothing
            "#ifdef VULKAN\n"
            "float Half(float x) { return x * 0.5; }\n\n"  // expanded even where the compiler skips it
            "#endif\n"
            "void main() {}\n");
  EXPECT_EQ(err.Text(), "[Quorvane] error Shader include 'missing.glsl' is not embedded\n");
}

TEST(ShaderSource, IncludesStopExpandingBelowDepthEight) {
  // f1 includes f2 includes ... f9; f1 is reached at depth 1, f8 at depth 8.
  Files files = {{"top.comp", "#version 450\n#include \"f1\"\n"}};
  for (int i = 1; i <= 9; ++i) {
    files.push_back(
        {"f" + std::to_string(i), "// file " + std::to_string(i) + "\n#include \"f" + std::to_string(i + 1) + "\"\n"});
  }
  const FakeLibrary library(files);
  test::CaptureStderr err;
  const std::string text = Shader::PrepareSource("top.comp", "", library.Table()).value();
  for (int i = 1; i <= 8; ++i) EXPECT_NE(text.find("// file " + std::to_string(i) + "\n"), std::string::npos) << i;
  EXPECT_EQ(text.find("// file 9"), std::string::npos);
  EXPECT_NE(text.find("\n#include \"f9\"\n"), std::string::npos) << "left for the compiler to reject";
  EXPECT_EQ(err.Text(), "");
}

}  // namespace
}  // namespace qv
