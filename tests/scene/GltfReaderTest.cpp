// The glTF reader: parsing (.gltf and .glb), buffer loading, accessor reads and image bytes.
#include <gtest/gtest.h>

#include "scene/gltf/Gltf.h"
#include "scene/gltf/GltfAccessor.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/GltfWriter.h"
#include "tests/support/TempDir.h"

namespace qv::gltf {
namespace {

using test::GltfWriter;
using Form = GltfWriter::Form;
using nlohmann::json;

// JSON text and GLB bytes both pass through here. The size is given explicitly, so zero bytes
// inside a GLB do not end the input early.
bool ParseText(const std::string& text, Document& doc, std::string& error) {
  return ParseBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size(), doc, error);
}

/// A small but complete level: a mesh with indices and a material, a node tree, a light, an
/// instanced node and extras with 64-bit integers.
GltfWriter RichFile() {
  GltfWriter w;
  // Factors such as 0.5, 0.25 and 0.75 are exact in binary and can be compared with EXPECT_EQ; 0.3
  // and 1.33 are not and need EXPECT_FLOAT_EQ. The roughness factor is left out on purpose, so
  // that its default of 1 is checked beside values that are given.
  int mat = w.Append("materials",
                     {{"name", "Glow"},
                      {"pbrMetallicRoughness", {{"baseColorFactor", {0.5, 0.25, 1, 1}}, {"metallicFactor", 0.0}}},
                      {"emissiveFactor", {1, 0.5, 0}},
                      {"alphaMode", "MASK"},
                      {"alphaCutoff", 0.3},
                      {"doubleSided", true},
                      {"extensions",
                       {{"KHR_materials_emissive_strength", {{"emissiveStrength", 4}}},
                        {"KHR_materials_transmission", {{"transmissionFactor", 0.75}}},
                        {"KHR_materials_ior", {{"ior", 1.33}}}}}});
  int mesh = w.AddTriangles({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}, mat);
  w.doc["extensions"]["KHR_lights_punctual"]["lights"] = json::array(
      {{{"type", "spot"}, {"color", {1, 0, 0}}, {"intensity", 50}, {"range", 9}, {"spot", {{"outerConeAngle", 0.5}}}}});
  int offsets = w.AddFloats({0, 0, 0, 2, 0, 0, 4, 0, 0}, "VEC3");
  // The lamp is added first and becomes node 0, the root node 1. Passing false keeps the lamp out
  // of the scene's list of roots, which the reader test expects to be just {1}; it is reached
  // through the root's children.
  int child = w.AddNode({{"name", "Lamp"}, {"extensions", {{"KHR_lights_punctual", {{"light", 0}}}}}}, false);
  // Both integers in the extras need more digits than a double holds, so a reader that passed them
  // through floating point would return different numbers.
  w.AddNode({{"name", "Root"},
             {"mesh", mesh},
             {"children", {child}},
             {"translation", {1, 2, 3}},
             {"extras", {{"qv_id", 9223372036854775807LL}, {"big", 18446744073709551615ULL}, {"qv_body", "dynamic"}}},
             {"extensions", {{"EXT_mesh_gpu_instancing", {{"attributes", {{"TRANSLATION", offsets}}}}}}}});
  w.doc["scene"] = 0;
  return w;
}

TEST(GltfReader, ReadsTheSameDocumentFromEveryForm) {
  test::TempDir dir;
  for (Form form : {Form::GltfWithBin, Form::GltfDataUri, Form::Glb}) {
    SCOPED_TRACE(static_cast<int>(form));
    // The two .gltf forms share a file name, so each round must write, parse and load before the
    // next one overwrites it.
    auto path = RichFile().Write(dir / (form == Form::Glb ? "level.glb" : "level.gltf"), form);
    Document doc;
    std::string error;
    ASSERT_TRUE(ParseFile(path, doc, error)) << error;
    EXPECT_EQ(doc.isGlb, form == Form::Glb);
    // Only the form with a separate .bin needs the folder; the other two carry their buffer inside
    // the file.
    ASSERT_TRUE(LoadBuffers(doc, {dir.Path()}, error)) << error;

    ASSERT_EQ(doc.nodes.size(), 2u);
    const Node& root = doc.nodes[1];
    EXPECT_EQ(root.name, "Root");
    EXPECT_EQ(root.children, std::vector<int>{0});
    // The file lists children only. The parser derives the parent links from those lists, and a
    // node that nobody lists keeps kNone.
    EXPECT_EQ(doc.nodes[0].parent, 1);
    EXPECT_EQ(root.parent, kNone);
    EXPECT_EQ(root.translation, (std::array<float, 3>{1, 2, 3}));
    EXPECT_EQ(doc.scene, 0);
    EXPECT_EQ(doc.scenes[0].nodes, std::vector<int>{1});

    // Extras keep 64-bit integers exactly.
    EXPECT_EQ(root.extras["qv_id"].get<int64_t>(), INT64_MAX);
    EXPECT_EQ(root.extras["big"].get<uint64_t>(), UINT64_MAX);
    // The keys come out sorted, not in the order they were written, because the JSON library keeps
    // objects in a sorted map by default. The expected string depends on that.
    EXPECT_EQ(root.extras.dump(), R"({"big":18446744073709551615,"qv_body":"dynamic","qv_id":9223372036854775807})");

    const Material& m = doc.materials[0];
    EXPECT_TRUE(m.hasPbrMetallicRoughness);
    EXPECT_EQ(m.baseColorFactor, (std::array<float, 4>{0.5f, 0.25f, 1, 1}));
    EXPECT_EQ(m.metallicFactor, 0.0f);
    EXPECT_EQ(m.roughnessFactor, 1.0f);
    EXPECT_EQ(m.alphaMode, AlphaMode::Mask);
    EXPECT_FLOAT_EQ(m.alphaCutoff, 0.3f);
    EXPECT_TRUE(m.doubleSided);
    EXPECT_EQ(m.emissiveStrength, 4.0f);
    EXPECT_EQ(m.transmission, 0.75f);
    EXPECT_FLOAT_EQ(*m.ior, 1.33f);

    ASSERT_EQ(doc.lights.size(), 1u);
    EXPECT_EQ(doc.nodes[0].light, 0);
    EXPECT_EQ(doc.lights[0].type, LightType::Spot);
    EXPECT_EQ(doc.lights[0].intensity, 50.0f);
    EXPECT_EQ(doc.lights[0].range, 9.0f);
    EXPECT_EQ(doc.lights[0].outerConeAngle, 0.5f);

    ASSERT_EQ(root.instancing.size(), 1u);
    EXPECT_EQ(root.instancing[0].first, "TRANSLATION");
    // Instancing attributes are pairs of a name and an accessor index, so they unpack through the
    // same path as vertex attributes: three VEC3 offsets give nine floats.
    EXPECT_EQ(UnpackFloats(doc, root.instancing[0].second), (std::vector<float>{0, 0, 0, 2, 0, 0, 4, 0, 0}));

    const Primitive& p = doc.meshes[0].primitives[0];
    EXPECT_EQ(p.mode, PrimitiveMode::Triangles);
    EXPECT_EQ(p.material, 0);
    EXPECT_EQ(UnpackFloats(doc, FindAttribute(p.attributes, "POSITION")),
              (std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0}));
    AccessorReader indices(doc, p.indices);
    uint32_t i2;
    // Reads one component of element 2, the third index of the triangle, without unpacking the
    // rest.
    indices.ReadUInt(2, &i2, 1);
    EXPECT_EQ(i2, 2u);
  }
}

TEST(GltfReader, MissingBlocksKeepGltfDefaults) {
  Document doc;
  std::string error;
  ASSERT_TRUE(ParseText(R"({"asset":{"version":"2.0"},"materials":[{}],"nodes":[{}],
      "extensions":{"KHR_lights_punctual":{"lights":[{"type":"weird"}]}}})",
                        doc, error))
      << error;
  const Material& m = doc.materials[0];
  EXPECT_FALSE(m.hasPbrMetallicRoughness);
  EXPECT_FALSE(m.emissiveStrength || m.transmission || m.ior);
  EXPECT_EQ(m.alphaMode, AlphaMode::Opaque);
  EXPECT_EQ(doc.nodes[0].rotation, (std::array<float, 4>{0, 0, 0, 1}));
  EXPECT_FALSE(doc.nodes[0].matrix.has_value());
  // An unknown light type does not fail the parse; the light is read as a point light.
  EXPECT_EQ(doc.lights[0].type, LightType::Point);
  // Without a "scene" entry the index stays kNone and does not default to scene 0, so code that
  // picks a scene has to handle that value.
  EXPECT_EQ(doc.scene, kNone);
  EXPECT_TRUE(doc.nodes[0].extras.is_null());
}

// Every broken structure is refused by the parse with a reason that names the place.
TEST(GltfReader, RefusesBrokenStructure) {
  struct Case {
    const char* what;
    std::string text;
    const char* reason;
  };
  // One bracket more than the limit allows. The text is also unterminated JSON, so getting the
  // depth message shows that depth is reported ahead of the syntax error.
  std::string deep(kMaxJsonDepth + 1, '[');
  // Sixteen bytes under one view, shared by several cases. Two float VEC3 need 24 bytes and do not
  // fit; one at offset 8 would end at byte 20. As sparse data, two byte indices fit but two VEC3
  // values do not.
  const std::string buffer = R"("buffers":[{"byteLength":16}],"bufferViews":[{"buffer":0,"byteLength":16}])";
  // Some numbers are chosen to wrap in 64 bits. Offset 18446744073709551615 plus length 8 wraps to
  // 7, which would seem to fit a buffer of 8 bytes; 4611686018427387904 elements of 16 bytes wrap
  // to 0. The range checks must therefore not rely on a plain sum or product. In the cycle case
  // each node has exactly one parent, so the check for two parents cannot catch it and the
  // hierarchy needs a check of its own.
  const Case cases[] = {
      {"invalid JSON", "{\"nodes\": [", "invalid JSON"},
      {"not an object", "[1, 2]", "not a JSON object"},
      {"too deep", deep, "nested deeper"},
      {"node mesh out of range", R"({"nodes":[{"mesh":0}]})", "nodes[0].mesh: index 0 out of range"},
      {"negative index", R"({"nodes":[{"children":[-1]}]})", "nodes[0].children[0]: not an index"},
      {"fractional index", R"({"scenes":[{}],"scene":0.5})", "document.scene: not an index"},
      {"default scene out of range", R"({"scene":0})", "document.scene: index 0 out of range"},
      {"two parents", R"({"nodes":[{"children":[2]},{"children":[2]},{}]})", "nodes[2]: listed as a child"},
      {"own child", R"({"nodes":[{"children":[0]}]})", "nodes[0]: listed as a child"},
      {"cycle", R"({"nodes":[{"children":[1]},{"children":[0]}]})", "hierarchy is cyclic"},
      {"view past its buffer",
       R"({"buffers":[{"byteLength":8}],"bufferViews":[{"buffer":0,"byteOffset":4,"byteLength":8}]})",
       "bufferViews[0]: range exceeds buffer 0"},
      {"huge view offset",
       R"({"buffers":[{"byteLength":8}],"bufferViews":[{"buffer":0,"byteOffset":18446744073709551615,"byteLength":8}]})",
       "range exceeds"},
      {"accessor past its view",
       "{" + buffer + R"(,"accessors":[{"bufferView":0,"componentType":5126,"count":2,"type":"VEC3"}]})",
       "accessors[0]: elements exceed buffer view 0"},
      {"accessor offset past its view",
       "{" + buffer + R"(,"accessors":[{"bufferView":0,"byteOffset":8,"componentType":5126,"count":1,"type":"VEC3"}]})",
       "elements exceed"},
      {"huge count",
       "{" + buffer +
           R"(,"accessors":[{"bufferView":0,"componentType":5126,"count":4611686018427387904,"type":"VEC4"}]})",
       "elements exceed"},
      {"zero accessor too large", R"({"accessors":[{"componentType":5126,"count":65537,"type":"VEC3"}]})",
       "too large for an accessor without a buffer view"},
      {"zero accessor above the buffer bytes",
       R"({"buffers":[{"byteLength":70000}],"accessors":[{"componentType":5126,"count":70001,"type":"VEC3"}]})",
       "accessors[0].count: too large"},
      {"unknown component type", R"({"accessors":[{"componentType":5124,"count":1,"type":"SCALAR"}]})",
       "unknown component type 5124"},
      {"unknown accessor type", R"({"accessors":[{"componentType":5126,"count":1,"type":"VEC5"}]})",
       "unknown accessor type"},
      {"stride below element size",
       R"({"buffers":[{"byteLength":64}],"bufferViews":[{"buffer":0,"byteLength":64,"byteStride":8}],"accessors":[{"bufferView":0,"componentType":5126,"count":2,"type":"VEC3"}]})",
       "stride is smaller"},
      {"sparse values past their view", "{" + buffer + R"(,"accessors":[{"componentType":5126,"count":8,"type":"VEC3",
         "sparse":{"count":2,"indices":{"bufferView":0,"componentType":5121},"values":{"bufferView":0}}}]})",
       "values exceed their buffer view"},
      {"sparse count above count", "{" + buffer + R"(,"accessors":[{"componentType":5126,"count":1,"type":"SCALAR",
         "sparse":{"count":2,"indices":{"bufferView":0,"componentType":5121},"values":{"bufferView":0}}}]})",
       "more values than"},
      {"primitive mode", R"({"meshes":[{"primitives":[{"attributes":{},"mode":7}]}]})", "unknown primitive mode 7"},
      {"attribute accessor", R"({"meshes":[{"primitives":[{"attributes":{"POSITION":3}}]}]})",
       "meshes[0].primitives[0].attributes.POSITION: index 3 out of range"},
      {"texture image", R"({"textures":[{"source":1}]})", "textures[0].source"},
      {"material texture", R"({"materials":[{"pbrMetallicRoughness":{"baseColorTexture":{"index":0}}}]})",
       "baseColorTexture.index"},
      {"node light", R"({"nodes":[{"extensions":{"KHR_lights_punctual":{"light":0}}}]})", "KHR_lights_punctual.light"},
      {"instancing accessor",
       R"({"nodes":[{"extensions":{"EXT_mesh_gpu_instancing":{"attributes":{"TRANSLATION":0}}}}]})",
       "EXT_mesh_gpu_instancing.attributes.TRANSLATION"},
      {"skin joint", R"({"skins":[{"joints":[4]}]})", "skins[0].joints[0]"},
      {"animation sampler", R"({"animations":[{"samplers":[],"channels":[{"sampler":0}]}]})", "channels[0].sampler"},
      {"nodes not an array", R"({"nodes":{}})", "nodes: not an array"},
      {"buffer without length", R"({"buffers":[{"uri":"a.bin"}]})", "missing \"byteLength\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Document doc;
    std::string error;
    EXPECT_FALSE(ParseText(c.text, doc, error));
    // Only a part of the message is compared, mostly the path of the faulty element, so the
    // wording around it can change without breaking the table.
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // A refused parse must not leave a half-filled document. This matters for faults found late,
    // such as a cycle, which can only be seen once the nodes have been read.
    EXPECT_TRUE(doc.nodes.empty() && doc.accessors.empty());
  }
}

TEST(GltfReader, RefusesBrokenGlbContainers) {
  GltfWriter w;
  w.AddTriangles({0, 0, 0, 1, 0, 0, 0, 1, 0});
  const std::string good = w.Bytes(Form::Glb);
  // Overwrites one 32-bit header field in a fresh copy, so that each case differs from a valid
  // file in one place. In a GLB the version is at byte 4, the total length at 8, the JSON chunk's
  // length at 12 and its type at 16.
  auto patchU32 = [&](size_t offset, uint32_t v) {
    std::string s = good;
    std::memcpy(s.data() + offset, &v, 4);
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
    const char* reason;
  };
  const Case cases[] = {
      {"header only", good.substr(0, 12), "shorter than its header"},
      {"version 1", patchU32(4, 1), "version 1 is not 2"},
      {"length beyond the file", patchU32(8, good.size() + 4), "does not match the file"},
      {"JSON chunk beyond the file", patchU32(12, 1u << 30), "whole JSON chunk"},
      {"first chunk not JSON", patchU32(16, 0x004E4942), "whole JSON chunk"},
      {"cut inside the binary chunk", good.substr(0, good.size() - 4), "does not match the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Document doc;
    std::string error;
    EXPECT_FALSE(ParseText(c.bytes, doc, error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  // A consistent header whose binary chunk is shorter than the buffer parses, then fails to load.
  std::string shortBin = good.substr(0, good.size() - 4);
  // Cutting four bytes alone would be refused for its total length, as in the last case above.
  // Here the total and the binary chunk's length are both lowered to match, which leaves 32 bytes
  // of data for a buffer that declares 36. Only the loading step compares those two numbers.
  uint32_t length = shortBin.size(), binLength = w.bin.size() - 4;
  std::memcpy(shortBin.data() + 8, &length, 4);
  // The binary chunk ends the file and its data follows an 8-byte header of length and type.
  // Stepping back by the data size and 8 more therefore lands on the length field.
  std::memcpy(shortBin.data() + shortBin.size() - binLength - 8, &binLength, 4);
  Document doc;
  std::string error;
  ASSERT_TRUE(ParseText(shortBin, doc, error)) << error;
  EXPECT_FALSE(LoadBuffers(doc, {}, error));
  EXPECT_NE(error.find("bytes where 36 are declared"), std::string::npos) << error;
}

TEST(GltfReader, BufferLoadingFailsOnMissingOrShortData) {
  test::TempDir dir;
  GltfWriter w;
  w.AddTriangles({0, 0, 0, 1, 0, 0, 0, 1, 0});
  struct Case {
    const char* what;
    std::string json;
    const char* reason;
  };
  // Each text is valid in structure; what is wrong is the data behind it. Four base64 characters
  // decode to three bytes, one short of the declared four, and "sub" exists but is a folder.
  const Case cases[] = {
      {"missing file", R"({"buffers":[{"uri":"nowhere.bin","byteLength":4}]})", "buffers[0]: cannot read nowhere.bin"},
      {"short file", R"({"buffers":[{"uri":"four.bin","byteLength":5}]})", "4 bytes where 5 are declared"},
      {"bad base64", R"({"buffers":[{"uri":"data:application/octet-stream;base64,AA*A","byteLength":3}]})",
       "malformed data URI"},
      {"short data URI", R"({"buffers":[{"uri":"data:application/octet-stream;base64,AAAA","byteLength":4}]})",
       "3 bytes where 4"},
      {"no URI outside a GLB", R"({"buffers":[{"byteLength":4}]})", "no URI and no GLB binary chunk"},
      {"a folder", R"({"buffers":[{"uri":"sub","byteLength":4}]})", "cannot read sub"},
  };
  dir.Write("four.bin", "abcd");
  std::filesystem::create_directories(dir / "sub");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Document doc;
    std::string error;
    // The parse has to succeed here, because it does not open files or decode buffer URIs. A
    // failure at this point would mean the case never reached LoadBuffers.
    ASSERT_TRUE(ParseText(c.json, doc, error)) << error;
    EXPECT_FALSE(LoadBuffers(doc, {dir.Path()}, error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  // Percent-escaped file names are decoded; extra bytes past the declared length are dropped.
  dir.Write("my file.bin", "abcdef");
  Document doc;
  std::string error;
  ASSERT_TRUE(ParseText(R"({"buffers":[{"uri":"my%20file.bin","byteLength":4}]})", doc, error));
  ASSERT_TRUE(LoadBuffers(doc, {dir.Path()}, error)) << error;
  EXPECT_EQ(std::string(doc.buffers[0].data.begin(), doc.buffers[0].data.end()), "abcd");
}

// A level's URIs reach files inside the game folder only, however they are spelled; the glTF
// sits in game/levels, with a shared folder beside it and a file outside the game.
TEST(GltfReader, UrisOfBuffersAndImagesStayInsideTheGameFolder) {
  test::TempDir dir;
  // The loop writes the same four bytes everywhere, so success is judged by the content and a
  // refusal must come from the location, not from a file that does not exist.
  for (const char* name : {"game/levels/a.bin", "game/levels/sub/b.bin", "game/shared/c.bin", "secret.bin"})
    dir.Write(name, "abcd");
  const std::string outside = (dir / "secret.bin").string();
  struct Case {
    std::string uri;
    bool inside;
  };
  // URIs are resolved from game/levels, and the limit is game. One ".." therefore still stays
  // inside, while two reach the folder that holds secret.bin. "sub/../../../secret.bin" enters one
  // folder and climbs three, ending in the same place. The last case decodes to a name with a zero
  // byte in it, which C file functions would cut down to the existing a.bin.
  const Case cases[] = {
      {"a.bin", true},
      {"sub/b.bin", true},
      {"sub/../a.bin", true},
      {"./sub/./b.bin", true},
      {"../shared/c.bin", true},  // a shared folder beside the levels' folder
      {"%2E%2E/shared/c.bin", true},
      {"../levels/../shared/c.bin", true},
      {"../../secret.bin", false},
      {"%2e%2e/%2e%2e/secret.bin", false},  // escapes are decoded before the check
      {"..%2F..%2Fsecret.bin", false},
      {"sub/../../../secret.bin", false},
      {"../", false},  // the game folder itself is no file
      {outside, false},
      {"file://" + outside, false},
      {"file:" + outside, false},
      {"FILE:" + outside, false},
      {"file%3A" + outside, false},
      {"C:/secret.bin", false},
      {"a.bin%00.png", false},
  };
  // The three parts are the folder that URIs are relative to, the folder they may not leave, and
  // the name that log lines give for the glTF.
  const FileScope scope{dir / "game" / "levels", dir / "game", "game/levels/level.gltf"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    // Created anew for each case, so the log searched below holds the messages of this URI alone.
    test::CaptureStderr err;
    Document doc;
    std::string error;
    // The same URI is used for a buffer and for an image, so both loading paths are held to one
    // rule.
    ASSERT_TRUE(ParseText(json{{"asset", {{"version", "2.0"}}},
                               {"buffers", {{{"uri", c.uri}, {"byteLength", 4}}}},
                               {"images", {{{"uri", c.uri}}}}}
                              .dump(),
                          doc, error))
        << error;
    EXPECT_EQ(LoadBuffers(doc, scope, error), c.inside) << error;
    std::vector<uint8_t> bytes;
    // This runs even after LoadBuffers has failed: an image with a file URI is read on its own and
    // does not depend on the buffers.
    EXPECT_EQ(ImageBytes(doc, 0, bytes), c.inside);
    const std::string log = err.Text();
    if (c.inside) {
      EXPECT_EQ(std::string(doc.buffers[0].data.begin(), doc.buffers[0].data.end()), "abcd");
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abcd");
      EXPECT_EQ(log.find("leaves the game folder"), std::string::npos) << log;
    } else {
      EXPECT_NE(error.find("buffers[0]: the file is outside the game folder"), std::string::npos) << error;
      for (const char* what : {"buffer", "image"}) {
        // The log line quotes the URI as the file spells it, with its escapes still in place, so
        // that it can be found again in the glTF. The buffer and the image each log their own
        // line.
        const std::string line =
            std::string("game/levels/level.gltf: ") + what + " 0 uri \"" + c.uri + "\" leaves the game folder; ignored";
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
      }
    }
  }
  // Without a root the glTF's own folder is the limit; data URIs are no files and always work.
  EXPECT_FALSE(ResolveUriFile({dir / "game" / "levels"}, "../shared/c.bin"));
  EXPECT_TRUE(ResolveUriFile({dir / "game" / "levels"}, "sub/b.bin"));
  Document doc;
  std::string error;
  ASSERT_TRUE(ParseText(R"({"buffers":[{"uri":"data:application/octet-stream;base64,YWJjZA==","byteLength":4}],)"
                        R"("images":[{"uri":"data:image/png;base64,YWJjZA=="}]})",
                        doc, error));
  ASSERT_TRUE(LoadBuffers(doc, scope, error)) << error;
  std::vector<uint8_t> bytes;
  // The bytes are returned as stored. They are not decoded as a picture or checked against the
  // MIME type, which is why four letters pass as a PNG here.
  EXPECT_TRUE(ImageBytes(doc, 0, bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abcd");
}

TEST(GltfAccessor, NormalisedIntegersMapToUnitRanges) {
  GltfWriter w;
  // Signed values are divided by the largest positive value and clamped at -1. For a byte, -127 /
  // 127 is exactly -1 and -128 / 127 is about -1.008, so both give -1. Unsigned values need no
  // clamp: 51 / 255 is 0.2.
  int b = w.AddAccessor(std::vector<int8_t>{-128, -127, 0, 127}, "VEC4", GltfWriter::kByte, true);
  int ub = w.AddAccessor(std::vector<uint8_t>{0, 51, 255, 255}, "VEC4", GltfWriter::kUnsignedByte, true);
  int s = w.AddAccessor(std::vector<int16_t>{-32768, 0, 32767, 0}, "VEC4", GltfWriter::kShort, true);
  int us = w.AddAccessor(std::vector<uint16_t>{0, 65535, 0, 0}, "VEC4", GltfWriter::kUnsignedShort, true);
  // Without the normalised flag the integers are only converted to float, so 300 stays 300.
  int raw = w.AddAccessor(std::vector<uint16_t>{0, 300, 65535, 7}, "VEC4", GltfWriter::kUnsignedShort);
  Document doc;
  std::string error;
  std::string text = w.Bytes(Form::Glb);
  ASSERT_TRUE(ParseText(text, doc, error)) << error;
  ASSERT_TRUE(LoadBuffers(doc, {}, error)) << error;
  EXPECT_EQ(UnpackFloats(doc, b), (std::vector<float>{-1, -1, 0, 1}));
  EXPECT_EQ(UnpackFloats(doc, ub), (std::vector<float>{0, 0.2f, 1, 1}));
  EXPECT_EQ(UnpackFloats(doc, s), (std::vector<float>{-1, 0, 1, 0}));
  EXPECT_EQ(UnpackFloats(doc, us), (std::vector<float>{0, 1, 0, 0}));
  EXPECT_EQ(UnpackFloats(doc, raw), (std::vector<float>{0, 300, 65535, 7}));
}

TEST(GltfAccessor, StridesSparseValuesAndZeros) {
  GltfWriter w;
  // Interleaved: position (3 floats) then a padding float; read with stride 16.
  std::vector<float> interleaved = {1, 2, 3, 99, 4, 5, 6, 99};
  // With a stride of 16 the elements start at bytes 0 and 16 and use 12 bytes each. A reader that
  // ignored the stride would return 99 as the x of the second position.
  int view = w.AddView(interleaved.data(), interleaved.size() * 4, 16);
  int strided = w.Append("accessors", {{"bufferView", view}, {"componentType", 5126}, {"count", 2}, {"type", "VEC3"}});
  // Sparse over a dense base (elements 1 and 3 replaced) and over no buffer view (zeros).
  std::vector<float> base = {10, 11, 12, 13};
  int baseView = w.AddView(base.data(), 16);
  // The indices are in descending order to show that each value is paired with its index by
  // position: element 3 takes 30 and element 1 takes 21.
  std::vector<uint16_t> idx = {3, 1};
  int idxView = w.AddView(idx.data(), 4);
  std::vector<float> values = {30, 21};
  int valView = w.AddView(values.data(), 8);
  json sparse = {{"count", 2},
                 {"indices", {{"bufferView", idxView}, {"componentType", 5123}}},
                 {"values", {{"bufferView", valView}}}};
  int dense = w.Append(
      "accessors",
      {{"bufferView", baseView}, {"componentType", 5126}, {"count", 4}, {"type", "SCALAR"}, {"sparse", sparse}});
  // The same sparse block without a base view: elements 0 and 2, which it does not name, read as
  // zero where the dense accessor keeps 10 and 12.
  int zeros = w.Append("accessors", {{"componentType", 5126}, {"count", 4}, {"type", "SCALAR"}, {"sparse", sparse}});
  int plainZeros = w.Append("accessors", {{"componentType", 5123}, {"count", 2}, {"type", "VEC2"}});
  Document doc;
  std::string error;
  // Data URIs keep the buffers inside the text, so LoadBuffers can be given an empty scope.
  std::string text = w.Bytes(Form::GltfDataUri);
  ASSERT_TRUE(ParseText(text, doc, error)) << error;

  // Before the buffers are loaded every element reads as zeros, never out of bounds.
  EXPECT_EQ(UnpackFloats(doc, strided), std::vector<float>(6, 0.0f));

  ASSERT_TRUE(LoadBuffers(doc, {}, error)) << error;
  EXPECT_EQ(UnpackFloats(doc, strided), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(UnpackFloats(doc, dense), (std::vector<float>{10, 21, 12, 30}));
  EXPECT_EQ(UnpackFloats(doc, zeros), (std::vector<float>{0, 21, 0, 30}));
  EXPECT_EQ(UnpackFloats(doc, plainZeros), std::vector<float>(4, 0.0f));

  // Reads past the element count, wider than the element, or of a bad accessor give zeros.
  AccessorReader reader(doc, strided);
  // Filled with sevens so that a component the reader failed to write would show up; zeros
  // beforehand would hide it.
  float out[5] = {7, 7, 7, 7, 7};
  reader.ReadFloat(0, out, 5);
  EXPECT_EQ(std::vector<float>(out, out + 5), (std::vector<float>{1, 2, 3, 0, 0}));
  // The accessor has two elements, so index 2 is the first one past the end.
  reader.ReadFloat(2, out, 3);
  EXPECT_EQ(std::vector<float>(out, out + 3), (std::vector<float>{0, 0, 0}));
  EXPECT_FALSE(AccessorReader(doc, 99).Valid());
  // For an index that names no accessor the result is empty, unlike a valid accessor without
  // loaded data, which gives zeros in its full size.
  EXPECT_TRUE(UnpackFloats(doc, -1).empty());
}

TEST(GltfAccessor, IntegerReadsAndPaddedMatrixColumns) {
  GltfWriter w;
  int joints = w.AddAccessor(std::vector<uint16_t>{1, 2, 300, 4}, "VEC4", GltfWriter::kUnsignedShort);
  // Read as an integer below, where a float accessor gives 0 and does not truncate 1.5 to 1. The
  // variable starts at 9 to prove that the zero was written.
  int floats = w.AddFloats({1.5f}, "SCALAR");
  // A MAT3 of bytes: each 3-byte column is padded to 4 bytes.
  std::vector<uint8_t> mat = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0};
  int matrix = w.AddAccessor(mat, "MAT3", GltfWriter::kUnsignedByte);
  // The twelve bytes make one matrix of nine components plus three of padding, so the count is set
  // by hand instead of depending on how the writer derives it from the number of values.
  w.doc["accessors"][matrix]["count"] = 1;
  Document doc;
  std::string error;
  std::string text = w.Bytes(Form::Glb);
  ASSERT_TRUE(ParseText(text, doc, error)) << error;
  ASSERT_TRUE(LoadBuffers(doc, {}, error)) << error;
  uint32_t j[4];
  // Components are widened to 32 bits whatever their stored size; 300 would not survive a detour
  // through a byte.
  AccessorReader(doc, joints).ReadUInt(0, j, 4);
  EXPECT_EQ(std::vector<uint32_t>(j, j + 4), (std::vector<uint32_t>{1, 2, 300, 4}));
  uint32_t f = 9;
  AccessorReader(doc, floats).ReadUInt(0, &f, 1);
  EXPECT_EQ(f, 0u);
  EXPECT_EQ(UnpackFloats(doc, matrix), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(GltfImages, BytesComeFromViewsDataUrisAndFiles) {
  test::TempDir dir;
  std::vector<uint8_t> png = test::TinyPng();
  GltfWriter w;
  int view = w.AddView(png.data(), png.size());
  w.Append("images", {{"bufferView", view}, {"mimeType", "image/png"}});
  w.Append("images", {{"uri", "data:image/png;base64," + GltfWriter::Base64(png)}});
  w.Append("images", {{"uri", "tex%20one.png"}});
  w.Append("images", {{"uri", "missing.png"}});
  w.Append("images", {{"uri", "data:image/png;base64,@@@"}});
  // An image with neither a view nor a URI is accepted by the parse and fails only when its bytes
  // are requested. The same holds for the missing file and the malformed base64 above it.
  w.Append("images", json::object());
  dir.Write("tex one.png", std::string(png.begin(), png.end()));
  // The view's bytes go to a separate .bin, so image 0 can be read only after LoadBuffers, while
  // images 1 and 2 bring their own data.
  auto path = w.Write(dir / "images.gltf", Form::GltfWithBin);
  Document doc;
  std::string error;
  ASSERT_TRUE(ParseFile(path, doc, error)) << error;
  ASSERT_TRUE(LoadBuffers(doc, {dir.Path()}, error)) << error;
  std::vector<uint8_t> bytes;
  for (int i : {0, 1, 2}) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(ImageBytes(doc, i, bytes));
    // The vector is reused between images, so equality also shows that ImageBytes replaces the old
    // content and does not append to it.
    EXPECT_EQ(bytes, png);
  }
  // Images 3 to 5 exist but have no usable data; 6 is one past the last image and -1 is below the
  // first. All five return false in the same way.
  for (int i : {3, 4, 5, 6, -1}) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(ImageBytes(doc, i, bytes));
  }
}

TEST(GltfUri, DecodesEscapesAndDataUris) {
  // %20 and %2F are decoded, while %zz is not hexadecimal and %4 lacks its second digit. Both are
  // kept as written and do not make the whole URI fail.
  EXPECT_EQ(DecodeUri("a%20b%2Fc%zz%4"), "a b/c%zz%4");
  std::vector<uint8_t> out;
  EXPECT_TRUE(DecodeDataUri("data:;base64,aGk=", out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "hi");
  // Without ";base64" the payload is percent-encoded text, so %2C becomes a comma. The comma that
  // separates header from payload is the first one in the URI itself.
  EXPECT_TRUE(DecodeDataUri("data:text/plain,a%2Cb", out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "a,b");
  EXPECT_FALSE(DecodeDataUri("data:no-comma", out));
  EXPECT_FALSE(DecodeDataUri("file.png", out));
  // A single base64 character carries six bits, less than one byte, so it is refused and not read
  // as empty data.
  EXPECT_FALSE(DecodeDataUri("data:;base64,a", out));
}

}  // namespace
}  // namespace qv::gltf
