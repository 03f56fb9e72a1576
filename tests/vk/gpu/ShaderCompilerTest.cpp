// The shader compile step: include expansion, the OpenGL-dialect rewrite, stages from names, the
// SPIR-V the build put into the program, the byte layouts the C++ side shares
// with vk_common.glsl, and the failure messages.
#include <gtest/gtest.h>

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "render/frame/LitVariants.h"
#include "shaders/EmbeddedShaders.h"
#include "vk/EmbeddedSpirv.h"
#include "tests/support/CaptureStderr.h"
#include "tests/vk/gpu/VkTestSupport.h"
#include "vk/ShaderCompiler.h"
#include "vk/RayTracingRules.h"
#include "vk/ShaderRecords.h"

namespace qv::vk {
namespace {

// A small library of its own for the include rules.
EmbeddedFile File(std::string_view name, std::string_view text) {
  // The record is built from a pointer and a length, so the text has to outlive it. The string
  // literals passed in by the test below do; a temporary std::string would not.
  return {name, reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Brings the compiler up once before the suite's first test and takes it down after the last.
// ReflectedOffsetsOf drives glslang directly without initialising it, so it must be called from
// tests on this fixture.
struct Compiler : ::testing::Test {
  static void SetUpTestSuite() { InitializeShaderCompiler(); }
  static void TearDownTestSuite() { FinalizeShaderCompiler(); }
};

TEST_F(Compiler, IncludesExpandOncePerCompileWhereverTheyStand) {
  // The inputs cover the edges: a file including itself, blanks before the directive, a commented
  // directive, a name without its closing quote and a last line without a newline. In
  // branches.frag the expansion ignores #ifdef, so c.glsl lands in the first branch and the #else
  // branch stays blank.
  const std::vector<EmbeddedFile> library = {
      File("self.glsl", "a\n#include \"self.glsl\"\nb\n"),
      File("blanks.frag", " \t#include \"c.glsl\" // the common part\nmain\n"),
      File("commented.frag", "// #include \"c.glsl\"\nmain\n"),
      File("twice.frag", "#include \"a.glsl\"\n#include \"b.glsl\"\n"),
      File("a.glsl", "A\n#include \"c.glsl\"\n"),
      File("b.glsl", "B\n#include \"c.glsl\"\n"),
      File("c.glsl", "C\n"),
      File("branches.frag", "#ifdef VULKAN\n#include \"c.glsl\"\n#else\n#include \"c.glsl\"\n#endif"),
      File("unclosed.frag", "#include \"c.glsl\n"),
      File("short.frag", "#include \"\nx\n"),
  };
  struct Case {
    const char* name;
    const char* expanded;
  };
  const Case cases[] = {
      {"self.glsl", "a\n\nb\n"},
      {"blanks.frag", "C\n\nmain\n"},
      {"commented.frag", "// #include \"c.glsl\"\nmain\n"},
      {"twice.frag", "A\nC\n\n\nB\n\n\n"},
      {"branches.frag", "#ifdef VULKAN\nC\n\n#else\n\n#endif\n"},
      {"unclosed.frag", "C\n\n"},
      {"short.frag", "\nx\n"},  // ten characters: an include of the empty name
      {"missing.frag", ""},
  };
  for (const Case& c : cases) {
    // The list carries the names already expanded, so it has to start empty for each case. Shared
    // between cases, it would let c.glsl appear in the first one that asks for it and turn it into
    // a blank line in the others.
    std::vector<std::string> included;
    EXPECT_EQ(ExpandIncludes(c.name, included, library), c.expanded) << c.name;
  }
}

TEST_F(Compiler, TheOpenGlDialectRewriteMovesLooseUniformsIntoPushConstants) {
  struct Case {
    const char* what;
    std::string source;
    std::string rewritten;
  };
  // The block goes straight after the #version line, because GLSL lets nothing but comments and
  // white space stand before #version. Each expected text starts with this head, even when no
  // uniform was moved.
  const std::string head = "#version 450 core\nlayout(push_constant) uniform QvGlUniforms {\n";
  // Moved uniforms keep their declaration order and get a trailing underscore as members; a
  // #define maps the old name to the member, so the shader's body needs no edit. For example,
  // "uniform mat4 uA,, uB " skips the empty piece and gives uA_ and uB_.
  const Case cases[] = {
      {"names split, trimmed, comment dropped",
       "#version 450 core\nuniform float uNear, uFar; // clip\nvoid main() {}\n",
       head + "  float uNear_;\n  float uFar_;\n} qvGlUniforms;\n#define uNear qvGlUniforms.uNear_\n"
              "#define uFar qvGlUniforms.uFar_\nvoid main() {}\n"},
      {"samplers, images, blocks and indented lines stay; in and out get location 0",
       "#version 450 core\nlayout(binding = 0) uniform sampler2D uColor;\nuniform sampler2D uDepth;\n"
       "uniform image2D uImg;\nuniform Block { int x; };\n  uniform float uKept;\nin vec2 vUV;\nout vec4 oColor;\n"
       "uniform int uReset;\n",
       head + "  int uReset_;\n} qvGlUniforms;\n#define uReset qvGlUniforms.uReset_\n"
              "layout(binding = 0) uniform sampler2D uColor;\nuniform sampler2D uDepth;\nuniform image2D uImg;\n"
              "uniform Block { int x; };\n  uniform float uKept;\nlayout(location = 0) in vec2 vUV;\n"
              "layout(location = 0) out vec4 oColor;\n"},
      {"nothing to convert: one placeholder member", "#version 450 core\nvoid main() {}\n",
       head + "  int unused_;\n} qvGlUniforms;\nvoid main() {}\n"},
      {"no space after the type: copied, never read past the end", "#version 450 core\nuniform vec4\nuniform vec3;",
       head + "  int unused_;\n} qvGlUniforms;\nuniform vec4\nuniform vec3;\n"},
      {"gl_VertexID renamed as a whole word only",
       "#version 450 core\nint a = gl_VertexID + gl_VertexIDs + my_gl_VertexID;\nint b = (gl_VertexID&2);\n",
       head + "  int unused_;\n} qvGlUniforms;\nint a = gl_VertexIndex + gl_VertexIDs + my_gl_VertexID;\n"
              "int b = (gl_VertexIndex&2);\n"},
      {"empty pieces and a missing semicolon", "#version 450 core\nuniform mat4 uA,, uB ",
       head + "  mat4 uA_;\n  mat4 uB_;\n} qvGlUniforms;\n#define uA qvGlUniforms.uA_\n#define uB qvGlUniforms.uB_\n"},
  };
  // The comparison is of the exact text, so a changed blank, line end or member order in the
  // rewrite fails here too.
  for (const Case& c : cases) EXPECT_EQ(RewriteGlDialect(c.source), c.rewritten) << c.what;
}

TEST_F(Compiler, TheStageComesFromTheTextAfterTheLastDot) {
  EXPECT_EQ(StageOfName("vk_mesh.vert"), ShaderStage::kVertex);
  // Only the last suffix counts: ".vert" in the middle of the name is ignored.
  EXPECT_EQ(StageOfName("a.vert.frag"), ShaderStage::kFragment);
  // A variant's defined names are not the file's.
  EXPECT_EQ(StageOfName("vk_mesh.frag+QV_NO_MOTION+A.B"), ShaderStage::kFragment);
  EXPECT_EQ(StageOfName("frag"), ShaderStage::kFragment);  // no dot: the whole name decides
  // Compute is the fallback for whatever is not recognised, so an include file and a name without
  // an extension land there too. The match is case-sensitive: "Frag" is not "frag".
  for (const char* compute : {"particle_sim.comp", "vk_common.glsl", "noextension", "x.Frag"}) {
    EXPECT_EQ(StageOfName(compute), ShaderStage::kCompute) << compute;
  }
}

// The build compiles the shaders into the program; each module there must be whole and exactly
// what the sources compile to (an offset or length off in the generated table, or a module left
// over from an older source, shows here).
TEST_F(Compiler, TheProgramCarriesEveryVulkanSourceAsItCompilesNow) {
  const std::span<const SpirvModule> modules = EmbeddedSpirv();
  // The loop further down walks the table itself and would pass on an empty one, so a lower bound
  // on its size comes first.
  ASSERT_GE(modules.size(), 30u);
  for (const EmbeddedFile& file : embedded::EmbeddedShaders()) {
    const std::string name(file.name);
    // Sources starting with vk_ are looked up as they stand, not rewritten. The .glsl ones are
    // left out because they are include files, which get no module of their own.
    if (name.starts_with("vk_") && !name.ends_with(".glsl")) {
      EXPECT_NE(FindSpirv(name, false), nullptr) << name;
    }
  }
  // Every variant of the lit mesh shaders the opaque pass asks for, with its names defined.
  for (uint32_t omissions = 1; omissions < kLitOmissionCount; ++omissions) {
    // The count starts at 1 because omitting nothing is the plain file, which the loop above has
    // already looked up.
    for (const char* file : {"vk_mesh.vert", "vk_mesh.frag"}) {
      // The vertex and fragment shaders can need different defines for the same omissions, hence
      // the flag. Comparing through std::string compares the characters; two char pointers would
      // compare addresses.
      const std::vector<const char*> defines = LitVariantDefines(omissions, file == std::string("vk_mesh.vert"));
      const std::string name = VariantName(file, defines);
      EXPECT_NE(FindSpirv(name, false), nullptr) << name;
      // The names follow the #version line.
      std::string lines;
      for (const char* define : defines) lines += std::string("#define ") + define + "\n";
      // Only the variant's name is passed, so PrepareSource has to recover the defines from it.
      // They must follow #version and precede the shader's own text, or its #ifdef lines would not
      // see them.
      const std::string text = PrepareSource(name, false);
      EXPECT_TRUE(text.starts_with("#version 460\n" + lines)) << name;
    }
  }
  // The shared post sources the passes draw with, rewritten.
  for (const char* name : {"fullscreen.vert", "tonemap.frag", "taa.frag", "cluster_build.comp"}) {
    EXPECT_NE(FindSpirv(name, true), nullptr) << name;
  }
  // Recompiles each module from its current source with the same dialect flag and compares the
  // result word for word. A shader edited without rebuilding the table therefore fails here.
  for (const SpirvModule& module : modules) {
    const std::string name(module.name);
    const std::string what = name + (module.glDialect ? " (rewritten)" : "");
    std::vector<uint32_t> spirv;
    std::string log;
    bool linkFailed = false;
    // An assertion rather than an expectation: after a failed compile there is no output worth
    // comparing.
    ASSERT_TRUE(CompileToSpirv(name, PrepareSource(name, module.glDialect), spirv, log, linkFailed)) << what << log;
    // A SPIR-V header is five words, so a whole module has more. The check also has to come before
    // words[0] and words[1] are read.
    ASSERT_GT(module.wordCount, 5u) << what;
    EXPECT_EQ(module.words[0], 0x07230203u) << what << ": the SPIR-V magic";
    EXPECT_EQ(module.words[1], 0x00010600u) << what << ": SPIR-V 1.6";
    // With both ends given for both ranges, std::equal also fails on different lengths, so a
    // module cut short does not pass as a matching prefix.
    EXPECT_TRUE(std::equal(spirv.begin(), spirv.end(), module.words, module.words + module.wordCount)) << what;
  }
}

TEST_F(Compiler, TextThatIsNotGlslFailsToCompileWithTheCompilersLog) {
  std::vector<uint32_t> spirv;
  std::string log;
  // Starts out true so that the check below proves the call cleared it: a parse error must not be
  // reported as a link failure.
  bool linkFailed = true;
  EXPECT_FALSE(CompileToSpirv("bad.frag", "#version 460\nthis is not GLSL;\n", spirv, log, linkFailed));
  EXPECT_FALSE(linkFailed);
  EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
}

// The offsets glslang gives each block member of a fragment (or compute) shader's text, by name.
std::map<std::string, int> ReflectedOffsetsOf(const std::string& text, EShLanguage stage = EShLangFragment) {
  glslang::TShader shader(stage);
  // setStrings keeps the pointers and does not copy the characters, so this array and the text
  // must live until parse has run.
  const char* strings[] = {text.c_str()};
  shader.setStrings(strings, 1);
  shader.setEnvInput(glslang::EShSourceGlsl, stage, glslang::EShClientVulkan, 100);
  shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_3);
  shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_6);
  const EShMessages messages = static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules);
  std::map<std::string, int> offsets;
  // 460 is only the default version; a #version line in the text takes precedence, as in the
  // rewritten sources that declare 450.
  if (!shader.parse(GetDefaultResources(), 460, false, messages)) {
    ADD_FAILURE() << shader.getInfoLog();
    // The failure is recorded without stopping the test, and the caller gets an empty map, so its
    // own lookups then report missing names as well.
    return offsets;
  }
  // Declared after the shader so that it is destroyed first: glslang requires a linked program to
  // go before the shaders added to it.
  glslang::TProgram program;
  program.addShader(&shader);
  // By default reflection lists just the members a shader uses. This option lists all members of a
  // block that is in use, so reading one member is enough to get the offsets of the rest.
  if (!program.link(messages) || !program.buildReflection(EShReflectionAllBlockVariables)) {
    ADD_FAILURE() << program.getInfoLog();
    return offsets;
  }
  for (int i = 0; i < program.getNumUniformVariables(); ++i) {
    offsets[program.getUniform(i).name] = program.getUniform(i).offset;
  }
  // Block members can be reported in either of two lists. Both are merged into one map, so callers
  // need not know which one holds a given block.
  for (int i = 0; i < program.getNumBufferVariables(); ++i) {
    offsets[program.getBufferVariable(i).name] = program.getBufferVariable(i).offset;
  }
  return offsets;
}

// The offsets of the shared records: a fragment shader that includes `include` and writes `use`
// into its output.
std::map<std::string, int> ReflectedOffsets(
    const std::string& include = "vk_common.glsl",
    const std::string& use = "frame.viewProj[0] + materials[pc.material].baseColor + lights[0].posRange") {
  // The shader has to read something from each block to be checked, or the block may not be
  // reflected. The default expression touches Frame, the materials, the push constants and the
  // lights.
  const std::string probe = "#version 460\n#include \"" + include +
                            "\"\nlayout(location = 0) out vec4 o;\n"
                            "void main() { o = " +
                            use + "; }\n";
  // The probe exists only as this string and cannot be looked up by name, so its one include line
  // is replaced by hand with the expanded file. The list starts with the probe's own name, as if
  // it had been opened first.
  std::vector<std::string> included = {"probe.frag"};
  std::string text = probe;
  size_t at = text.find("#include");
  text.replace(at, text.find('\n', at) - at, ExpandIncludes(include, included));
  return ReflectedOffsetsOf(text);
}

// A source both renderers run gets its loose uniforms as Vulkan push constants in their
// declaration order, and the pass's C++ block repeats that order: a uniform added or moved in the
// middle would shift what Vulkan reads. The camera matrices come from the Frame block instead,
// so they must not take push room.
TEST_F(Compiler, SharedPostSourcesPushTheirLooseUniformsInTheOrderThePassesWrite) {
  struct Case {
    const char* source;
    std::vector<std::pair<const char*, int>> members;  // push member, byte offset
  };
  // Offsets follow from the sizes before them: in taa.frag, uTexel, uCurTexel and uJitter take
  // eight bytes each, which puts uReset at 24, uUpscale at 28 and uBlend at 32. The
  // cluster_build.comp row uses offsetof, so it follows ClusterBuildPush when that struct changes.
  const std::vector<Case> cases = {
      {"taa.frag",
       {{"uTexel", 0}, {"uCurTexel", 8}, {"uJitter", 16}, {"uReset", 24}, {"uUpscale", 28}, {"uBlend", 32}}},
      {"motion_blur.frag", {{"uTexel", 0}, {"uShutter", 8}, {"uMaxPixels", 12}, {"uFrame", 16}}},
      {"adapt.frag", {{"uDt", 0}, {"uBias", 4}, {"uRange", 8}, {"uReset", 12}}},
      {"bloom_up.frag", {{"uTexel", 0}, {"uRadius", 8}}},
      {"ssao.frag", {{"uProjTerms", 0}, {"uTexel", 16}, {"uRadius", 24}, {"uIntensity", 28}, {"uOrtho", 32}}},
      {"ssr.frag", {{"uFrame", 0}}},
      {"cluster_build.comp",
       {{"uLightCount", offsetof(ClusterBuildPush, lightCount)},
        {"uMax", offsetof(ClusterBuildPush, maxLights)},
        {"uDims", offsetof(ClusterBuildPush, dims)},
        {"uNear", offsetof(ClusterBuildPush, nearPlane)},
        {"uFar", offsetof(ClusterBuildPush, farPlane)},
        {"uTan", offsetof(ClusterBuildPush, tanHalf)},
        {"uOrthoHalf", offsetof(ClusterBuildPush, orthoHalf)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    std::vector<std::string> included;
    // The stage has to fit the source: a compute shader's local size and built-ins do not parse as
    // a fragment shader.
    const EShLanguage stage = std::string(c.source).ends_with(".comp") ? EShLangCompute : EShLangFragment;
    const std::map<std::string, int> offsets =
        ReflectedOffsetsOf(RewriteGlDialect(ExpandIncludes(c.source, included)), stage);
    std::vector<std::string> pushed;
    for (const auto& [name, offset] : offsets) {
      // glslang prefixes a member with the block's type name, not its instance name qvGlUniforms.
      // The filter drops the Frame block's members and the samplers, which take no push room.
      if (name.starts_with("QvGlUniforms.")) pushed.push_back(name);
    }
    // The count catches what the lookups below cannot: an extra uniform, or a camera matrix that
    // has slipped into the push block.
    EXPECT_EQ(pushed.size(), c.members.size());
    for (const auto& [member, offset] : c.members) {
      const auto found = offsets.find(std::string("QvGlUniforms.") + member + "_");
      // Has to stop the test here, because the next line reads through the iterator.
      ASSERT_NE(found, offsets.end()) << member << " is not pushed";
      EXPECT_EQ(found->second, offset) << member;
    }
  }
}

TEST_F(Compiler, TheShaderRecordsHaveTheCppRecordsByteLayout) {
  std::map<std::string, int> offsets = ReflectedOffsets();
  // Reports a missing name and returns, so the remaining members are still checked. The message
  // lists the names that were reflected, which shows a renamed member or a different prefix at
  // once.
  auto expect = [&](const std::string& name, size_t offset) {
    auto found = offsets.find(name);
    if (found == offsets.end()) {
      std::string known;
      for (const auto& [n, o] : offsets) known += n + " ";
      ADD_FAILURE() << name << " not reflected; reflected: " << known;
      return;
    }
    EXPECT_EQ(found->second, static_cast<int>(offset)) << name;
  };
// The member's name is used both as text and in offsetof, so the GLSL and C++ names must be
// identical. QV_FRAME(sunDir) becomes expect("Frame.sunDir", offsetof(FrameBlock, sunDir)).
#define QV_FRAME(member) expect("Frame." #member, offsetof(FrameBlock, member))
  QV_FRAME(viewProj);
  QV_FRAME(invViewProj);
  QV_FRAME(cascades);
  QV_FRAME(curViewProj);
  QV_FRAME(prevViewProj);
  QV_FRAME(cascadeFar);
  QV_FRAME(cameraPos);
  QV_FRAME(cameraForward);
  QV_FRAME(sunDir);
  QV_FRAME(sunColor);
  QV_FRAME(sh);
  QV_FRAME(params);
  QV_FRAME(params2);
  QV_FRAME(params3);
  QV_FRAME(camRight);
  QV_FRAME(camUp);
  QV_FRAME(invViewProjJ);
  QV_FRAME(probeOrigin);
  QV_FRAME(probeDims);
  QV_FRAME(params4);
  QV_FRAME(cascadeSpan);
  QV_FRAME(ddgiOrigin);
  QV_FRAME(ddgiSpacing);
  QV_FRAME(ddgiCounts);
  QV_FRAME(ddgiSizes);
  QV_FRAME(clusters);
#undef QV_FRAME
// Element 0 starts at the beginning of its array, so the reflected offset of its member can be
// compared directly with the offset inside the C++ record.
#define QV_MATERIAL(member) expect("materials[0]." #member, offsetof(MaterialRecord, member))
  QV_MATERIAL(baseColor);
  QV_MATERIAL(emissive);
  QV_MATERIAL(params);
  QV_MATERIAL(tex);
  QV_MATERIAL(params2);
  QV_MATERIAL(uvTransform);
  QV_MATERIAL(uvClamp);
  QV_MATERIAL(params3);
#undef QV_MATERIAL
#define QV_LIGHT(member) expect("lights[0]." #member, offsetof(LightRecord, member))
  QV_LIGHT(posRange);
  QV_LIGHT(color);
  QV_LIGHT(dir);
  QV_LIGHT(params);
  QV_LIGHT(axis);
#undef QV_LIGHT
// The shader reaches this block as pc, but reflection reports it under its type name, Push.
#define QV_PUSH(member) expect("Push." #member, offsetof(MeshPush, member))
  QV_PUSH(object);
  QV_PUSH(material);
  QV_PUSH(jointBase);
  QV_PUSH(view);
  QV_PUSH(morphCount);
  QV_PUSH(morphBase);
  QV_PUSH(vertexCount);
  QV_PUSH(baseVertex);
  QV_PUSH(morphIndex);
  QV_PUSH(morphWeight);
#undef QV_PUSH
}

TEST_F(Compiler, TheRayTracingParametersHaveTheCppBlocksByteLayout) {
  const std::map<std::string, int> offsets =
      ReflectedOffsets("vk_rt_params.glsl", "uInvViewProj[0] + vec4(uSize, 0, 0)");
  // The assertion leaves only this lambda, so one missing parameter does not hide the ones after
  // it.
  auto expect = [&](const char* name, size_t offset) {
    auto found = offsets.find(name);
    ASSERT_NE(found, offsets.end()) << name << " not reflected";
    EXPECT_EQ(found->second, static_cast<int>(offset)) << name;
  };
// The parameter block has no instance name, so its members are reflected without a prefix and the
// bare member name is the key.
#define QV_RT(member) expect(#member, offsetof(RtParams, member))
  QV_RT(uInvViewProj);
  QV_RT(uRayRotation);
  QV_RT(uCamPos);
  QV_RT(uFrame);
  QV_RT(uToSun);
  QV_RT(uSunCosAngle);
  QV_RT(uSunColor);
  QV_RT(uIBL);
  QV_RT(uDdgiOrigin);
  QV_RT(uSkyIntensity);
  QV_RT(uDdgiSpacing);
  QV_RT(uHistoryCap);
  QV_RT(uDdgiCounts);
  QV_RT(uDdgiColumns);
  QV_RT(uDdgiIrrSize);
  QV_RT(uDdgiDistSize);
  QV_RT(uSize);
  QV_RT(uRtInstanceCount);
  QV_RT(uLightCount);
  QV_RT(uReset);
  QV_RT(uMaxBounces);
  QV_RT(uRaysPerProbe);
  QV_RT(uFirstProbe);
  QV_RT(uProbeCount);
  QV_RT(uHysteresis);
  QV_RT(uMaxDistance);
  QV_RT(uDdgi);
  QV_RT(uProbesPerFrame);
  QV_RT(uRelocate);
#undef QV_RT
}

using ShaderModules = test::VulkanTest;

// A module is found by its name together with the dialect flag: fullscreen.vert fails with false
// in the loop and succeeds with true at the end.
TEST_F(ShaderModules, OnlyWhatTheBuildCompiledGivesAModuleTheRestALogLine) {
  test::CaptureStderr err;
  // A missing source, a source only ever compiled rewritten asked for as it stands, an include file.
  for (const auto& [name, glDialect] : std::vector<std::pair<std::string, bool>>{
           {"nothing.frag", false}, {"fullscreen.vert", false}, {"vk_post.glsl", false}}) {
    EXPECT_EQ(ctx_->CreateShaderModule(name, glDialect), VK_NULL_HANDLE) << name;
    EXPECT_NE(err.Text().find("[Quorvane] error Vulkan: no shader " + name + "\n"), std::string::npos) << err.Text();
  }

  VkShaderModule module = ctx_->CreateShaderModule("fullscreen.vert", true);
  EXPECT_NE(module, VK_NULL_HANDLE);
  // The raw handle belongs to the caller and has to be destroyed while the device still exists.
  vkDestroyShaderModule(ctx_->device, module, nullptr);
}

}  // namespace
}  // namespace qv::vk
