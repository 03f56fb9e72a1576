// Graphics and world-look functions: the player's render settings, the level's WorldSettings,
// read-only statistics and lighting queries, and the navigation-mesh view. Nothing here draws;
// the renderers read the changed records in the next frame.
#include <cmath>
#include <string>

#include "app/core/Log.h"
#include "render/Renderer.h"
#include "scene/Scene.h"
#include "script/GameContext.h"
#include "script/ScriptConventions.h"
#include "script/ScriptDevices.h"
#include "script/ScriptStreaming.h"
#include "script/ScriptSystemImpl.h"
#include "sim/Navigation.h"

namespace qv {
namespace {

/// The last frame's report of the renderer that draws; an empty one before any.
const FrameReport& LastFrame(const GameServices& services) {
  // Static because the function returns a reference, which must stay valid after the call. A
  // report supplied by the services goes before the renderer's own.
  static const FrameReport kNoFrame;
  if (services.frameReport) return *services.frameReport;
  return services.renderer ? services.renderer->Report() : kNoFrame;
}

/// Lua integers only: 3.0 is a float and does not count.
bool IsLuaInteger(const sol::object& value) {
  // Tested first, so only real numbers are pushed and a numeric text such as "3" is refused.
  if (value.get_type() != sol::type::number) return false;
  lua_State* L = value.lua_state();
  // The Lua API looks at stack slots, so the value is pushed for the test and popped again;
  // without the pop each call would leave one more slot in use.
  value.push(L);
  const bool integer = lua_isinteger(L, -1) != 0;
  lua_pop(L, 1);
  return integer;
}

/// Applies the options of one option-table call, each only when its value has the right kind.
/// A non-finite number counts as the wrong kind, and is reported.
class Options {
 public:
  // Keeps the pointer `where` and a reference to `impl`, copying neither. Each binding makes its
  // own object and drops it when the call ends.
  Options(ScriptSystem::Impl& impl, const char* where) : impl_(impl), where_(where) {}

  // Any value but a boolean, nil included, leaves the field as it is. That is what lets a script
  // pass a table with just the keys it wants to change.
  void Flag(const sol::object& value, bool& field) const {
    if (value.get_type() == sol::type::boolean) field = value.as<bool>();
  }
  void Number(const sol::object& value, const char* key, float& field) const {
    // A wrong type is skipped without a word; only a NaN or an infinity is reported, under the
    // name of its key.
    if (value.get_type() != sol::type::number) return;
    const double number = value.as<double>();
    if (impl_.CheckFinite(where_, key, {number})) field = static_cast<float>(number);
  }
  /// A vec3 the renderer must be able to normalise: finite and not zero.
  void Direction(const sol::object& value, const char* key, glm::vec3& field) const {
    if (!value.is<glm::vec3>()) return;
    const glm::vec3 v = value.as<glm::vec3>();
    if (!impl_.CheckFinite(where_, key, {v.x, v.y, v.z})) return;
    // Only an exact zero is refused, since it has no direction to normalise. The stored vector
    // keeps its length: (0, 0, 5) is not shortened to 1.
    if (v.x == 0.0f && v.y == 0.0f && v.z == 0.0f) {
      impl_.ReportError(where_, std::string(key) + " must not be the zero vector; ignored");
      return;
    }
    field = ScriptToEngine(v);
  }
  // Gives the text only when it returns true. `graphics` reuses one string for several keys, so
  // without that test an earlier key's text would be taken for this one.
  static bool Text(const sol::object& value, std::string& text) {
    if (value.get_type() != sol::type::string) return false;
    text = value.as<std::string>();
    return true;
  }

 private:
  ScriptSystem::Impl& impl_;
  const char* where_;
};

// Any name not listed gives 0, with no warning, so a misspelt view acts as no view at all.
int DebugView(const std::string& name) {
  if (name == "ao") return 1;
  if (name == "albedo") return 2;
  if (name == "lighting") return 3;
  if (name == "normals") return 4;
  return 0;
}

}  // namespace

void ScriptSystem::Impl::BindGraphics() {
  sol::state& state = *lua;
  Scene& scene = *context->services.scene;

  // The keys in this order: the preset first, so the other keys of the call override it.
  state.set_function("graphics", [this](sol::object options) {
    // Each `v[n]` below is the value of the n-th name, counted from 0: "preset" is `v[0]` and "aa"
    // is `v[28]`. A name put in the middle moves every index after it, so add new ones at the end.
    const auto v = ReadFields(options, "graphics",
                              {"preset",
                               "ssao",
                               "bloom",
                               "shadows",
                               "fast_shadows",
                               "light_cutoff",
                               "sun_shadows",
                               "shadow_cache",
                               "ssr",
                               "volumetrics",
                               "motion_blur",
                               "dof",
                               "occlusion",
                               "lods",
                               "lod_bias",
                               "virtual_geometry",
                               "vg_error",
                               "light_probes",
                               "vrs",
                               "vrs_threshold",
                               "render_scale",
                               "contact_shadows",
                               "path_tracing",
                               "gi",
                               "gi_relocation",
                               "path_bounces",
                               "vsync",
                               "debug_view",
                               "aa"});
    Renderer* renderer = context->services.renderer;
    // Without a renderer the call ends here, so even the vsync key, which goes to another service,
    // has no effect.
    if (!renderer) return;
    // A reference, not a copy: the writes below change the renderer's own settings directly.
    RenderSettings& s = renderer->settings;
    const Options o(*this, "graphics");
    std::string text;
    if (Options::Text(v[0], text)) {
      QualityPreset preset;
      // An unknown preset is logged and changes nothing, and the other keys of the same call are
      // still applied.
      if (ParseQualityPreset(text, preset)) {
        renderer->ApplyPreset(preset);
      } else {
        Log(kLogWarn, "%s", "graphics{preset=...}: use \"low\", \"medium\", \"high\" or \"ultra\"");
      }
    }
    o.Flag(v[1], s.ssao);
    o.Flag(v[2], s.bloom);
    o.Flag(v[3], s.shadows);
    o.Flag(v[4], s.fast_shadows);
    o.Number(v[5], "light_cutoff", s.light_cutoff);
    o.Flag(v[6], s.sun_shadows);
    o.Flag(v[7], s.shadow_cache);
    o.Flag(v[8], s.ssr);
    o.Flag(v[9], s.volumetrics);
    o.Flag(v[10], s.motion_blur);
    o.Flag(v[11], s.dof);
    o.Flag(v[12], s.occlusion);
    o.Flag(v[13], s.lods);
    o.Number(v[14], "lod_bias", s.lod_bias);
    // The old value is kept to detect a real change. Passing true when the setting is already on
    // leaves the mesh caches alone; switching it either way resets them.
    const bool virtualGeometry = s.virtual_geometry;
    o.Flag(v[15], s.virtual_geometry);
    if (s.virtual_geometry != virtualGeometry) renderer->ResetMeshCaches();
    o.Number(v[16], "vg_error", s.vg_error);
    o.Flag(v[17], s.light_probes);
    o.Flag(v[18], s.vrs);
    o.Number(v[19], "vrs_threshold", s.vrs_threshold);
    o.Number(v[20], "render_scale", s.render_scale);
    o.Flag(v[21], s.contact_shadows);
    o.Flag(v[22], s.path_tracing);
    o.Flag(v[23], s.gi);
    o.Flag(v[24], s.gi_relocation);
    // Only a Lua integer counts: 4 is stored, while 4.0 is ignored without a report.
    if (IsLuaInteger(v[25])) s.path_bounces = static_cast<int32_t>(v[25].as<lua_Integer>());
    // Vsync is no render setting but a matter of the device service, which may be absent even when
    // there is a renderer.
    if (v[26].get_type() == sol::type::boolean && context->services.devices)
      context->services.devices->SetVsync(v[26].as<bool>());
    if (Options::Text(v[27], text)) s.debug_view = DebugView(text);
    if (Options::Text(v[28], text)) {
      // The names are checked here because `ParseAntiAliasing` returns a mode directly, with no
      // sign of failure as `ParseQualityPreset` has. Other texts are logged and the current mode
      // stays.
      if (text == "taa" || text == "msaa" || text == "off") {
        s.aa = ParseAntiAliasing(text);
      } else {
        Log(kLogWarn, "%s", "graphics{aa=...}: use \"taa\", \"msaa\" or \"off\"");
      }
    }
  });
  // Without a renderer the answer is "custom", so a script gets a text in every case.
  state.set_function("graphics_quality", [this]() -> std::string {
    return context->services.renderer ? QualityPresetName(context->services.renderer->CurrentPreset()) : "custom";
  });

  state.set_function("set_sky", [this, &scene](sol::object options) {
    const auto v = ReadFields(options, "set_sky", {"physical", "air", "dust", "ozone", "altitude", "strength", "sun"});
    // These are the scene's settings, not the renderer's, so this and the other world-look setters
    // work without a renderer.
    WorldSettings& w = scene.settings;
    const Options o(*this, "set_sky");
    o.Flag(v[0], w.physicalSky);
    o.Number(v[1], "air", w.skyAir);
    o.Number(v[2], "dust", w.skyDust);
    o.Number(v[3], "ozone", w.skyOzone);
    o.Number(v[4], "altitude", w.skyAltitude);
    o.Number(v[5], "strength", w.skyStrength);
    // The only sky value with a direction, so it alone is converted to engine axes; a zero or
    // non-finite vector leaves the sun where it was.
    o.Direction(v[6], "sun", w.sunDirection);
  });
  state.set_function("set_fog", [this, &scene](sol::object options) {
    const auto v = ReadFields(options, "set_fog",
                              {"density", "volumetric", "height", "falloff", "anisotropy", "lamps", "distance"});
    WorldSettings& w = scene.settings;
    // The numbers are stored as given, with no range limit here; keys left out keep the level's
    // values.
    const Options o(*this, "set_fog");
    o.Number(v[0], "density", w.fogDensity);
    o.Flag(v[1], w.volumetricFog);
    o.Number(v[2], "height", w.fogHeight);
    o.Number(v[3], "falloff", w.fogFalloff);
    o.Number(v[4], "anisotropy", w.fogAnisotropy);
    o.Number(v[5], "lamps", w.fogLamps);
    o.Number(v[6], "distance", w.fogDistance);
  });
  state.set_function("set_exposure", [this, &scene](sol::object options) {
    const auto v = ReadFields(options, "set_exposure", {"auto", "exposure", "bias", "range"});
    WorldSettings& w = scene.settings;
    const Options o(*this, "set_exposure");
    // The switch and the value are independent: giving "exposure" alone doesn't turn automatic
    // exposure off. A script that wants a fixed exposure passes both.
    o.Flag(v[0], w.autoExposure);
    o.Number(v[1], "exposure", w.exposure);
    o.Number(v[2], "bias", w.exposureBias);
    o.Number(v[3], "range", w.exposureRange);
  });
  state.set_function("set_dof", [this, &scene](sol::object options) {
    const auto v = ReadFields(options, "set_dof", {"enabled", "focus", "fstop"});
    WorldSettings& w = scene.settings;
    const Options o(*this, "set_dof");
    // Separate from the "dof" key of `graphics`, which sets the player's render setting; neither
    // call touches the other's flag.
    o.Flag(v[0], w.depthOfField);
    o.Number(v[1], "focus", w.focusDistance);
    o.Number(v[2], "fstop", w.fStop);
  });
  state.set_function("set_grading", [this, &scene](sol::object options) {
    const auto v = ReadFields(options, "set_grading",
                              {"saturation", "contrast", "temperature", "tint", "vignette", "tonemap", "lut"});
    WorldSettings& w = scene.settings;
    const Options o(*this, "set_grading");
    o.Number(v[0], "saturation", w.saturation);
    o.Number(v[1], "contrast", w.contrast);
    o.Number(v[2], "temperature", w.temperature);
    o.Number(v[3], "tint", w.tint);
    o.Number(v[4], "vignette", w.vignette);
    std::string text;
    // Any text but "standard" selects the filmic curve, a misspelt one included; without a text
    // the current choice stays.
    if (Options::Text(v[5], text)) w.filmicToneMapping = text != "standard";
    // An empty text is stored as it is, which clears the table. Any other goes through
    // `ResolveScriptPath` with the level's folder.
    if (Options::Text(v[6], text)) w.gradingLut = text.empty() ? text : ResolveScriptPath(scene.levelFolder, text);
  });

  state.set_function("world_streaming", [this]() {
    const ScriptStreaming* streaming = context->services.streaming;
    // Without streaming the same three fields are there with zeros, so scripts can read them
    // without a nil test.
    if (!streaming) return lua->create_table_with("cells", 0, "loaded", 0, "loading", 0);
    return lua->create_table_with("cells", streaming->CellCount(), "loaded", streaming->LoadedCount(), "loading",
                                  streaming->PendingCount());
  });
  state.set_function("render_stats", [this]() {
    const FrameReport& report = LastFrame(context->services);
    const RenderStats& s = report.stats;
    // A new table on every call, holding plain copies. A script that keeps it sees old numbers
    // until it asks again.
    sol::table t = lua->create_table();
    t["draws"] = s.draws;
    t["culled"] = s.culled;
    t["lights"] = s.lights;
    t["shadow_faces"] = s.shadow_faces;
    t["shadow_redraws"] = s.shadow_redraws;
    t["shadow_ms"] = s.shadow_ms;
    t["occluded"] = s.occluded;
    t["occluders"] = s.occluders;
    t["occlusion_ms"] = s.occlusion_ms;
    t["lod_reduced"] = s.lod_reduced;
    t["light_probes"] = 0;  // no renderer loads a probe grid yet
    t["particles"] = s.particles;
    t["sprites"] = s.sprites;
    t["vrs"] = s.vrs;
    t["vrs_supported"] = s.vrs_supported;
    t["vrs_saved"] = s.vrs_saved;
    sol::table gpu = lua->create_table();
    // Keyed by the label of the pass, so a script reads `gpu[label]`. If two passes share a label,
    // the later time replaces the earlier one.
    for (const GpuPassTime& pass : report.passTimes) gpu[pass.label] = pass.ms;
    t["gpu"] = gpu;
    t["path_samples"] = s.path_samples;
    t["gi_probes"] = s.gi_probes;
    t["gi_probes_moved"] = s.gi_probes_moved;
    t["gi_probes_off"] = s.gi_probes_off;
    t["vg_instances"] = s.vg_instances;
    t["vg_clusters"] = s.vg_clusters;
    t["vg_triangles"] = s.vg_triangles;
    t["render_width"] = s.render_width;
    t["render_height"] = s.render_height;
    t["exposure"] = report.exposure;
    const Navigation* navigation = context->services.navigation;
    // The three obstacle counts come from the navigation service rather than the frame report, so
    // they are the current values; without the service they are 0.
    t["nav_obstacles"] = navigation ? navigation->ObstacleCount() : 0;
    t["nav_blocked"] = navigation ? navigation->ClosedObstacleCount() : 0;
    t["nav_carved"] = navigation ? navigation->CarvedObstacleCount() : 0;
    return t;
  });
  // No renderer holds probe data yet, so every level is one without probes.
  state.set_function("light_probe", [](const glm::vec3& /*position*/, sol::optional<glm::vec3> /*normal*/) {
    // An empty optional reaches Lua as nil, so callers must test the result before using it as a
    // vector.
    return sol::optional<glm::vec3>();
  });
  state.set_function("sky_light", [this](sol::optional<glm::vec3> direction) {
    // Without a direction the script's up, (0, 0, 1), is used. The direction is converted to
    // engine axes for the lookup, but the result is a colour and is returned unconverted.
    return AmbientAt(LastFrame(context->services).sky, ScriptToEngine(direction.value_or(glm::vec3(0.0f, 0.0f, 1.0f))));
  });
  // Only sets a flag in the shared context, so the call works even when there is no navigation
  // service.
  state.set_function("debug_navmesh", [this](bool on) { context->navmeshView = on; });
}

}  // namespace qv
