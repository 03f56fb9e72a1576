#pragma once
// A level for script tests in two lines: a scene, a game context pointing at it, and the script
// system, with helpers to add scripted entities, run frames on a fake game clock and read what
// was logged.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "script/GameContext.h"
#include "scene/Scene.h"
#include "scene/import/SceneLoading.h"
#include "script/ScriptSystem.h"
#include "script/ScriptSystemImpl.h"
#include "tests/support/CaptureStderr.h"

namespace qv::test {

class ScriptFixture {
 public:
  ScriptFixture() {
    context.services.scene = &scene;
    context.services.importModel = [this](const std::string& path, Entity parent) {
      return LoadModel(scene, path, parent);
    };
    context.services.importPrepared = [this](PreparedGltf& prepared, Entity parent) {
      return InstantiatePrepared(scene, prepared, parent);
    };
  }

  Entity AddScript(const std::string& name, const std::string& source, Entity parent = kNullEntity) {
    const Entity e = scene.CreateEntity(name);
    scene.registry.Emplace<Script>(e, Script{name, source});
    if (!IsNull(parent)) scene.registry.Emplace<Parent>(e, Parent{parent});
    return e;
  }
  void AddTestScript(const std::string& name, const std::string& source) {
    context.testScripts.emplace_back(name, source);
  }

  void Start() { scripts.StartLevel(context); }
  /// One frame of `dt` seconds: the game clock advances first, as the application's frame does.
  void Frame(float dt = 0.1f) {
    context.gameTime += dt;
    scripts.Update(dt);
  }

  ScriptSystem::Impl& Impl() { return scripts.ImplForTests(); }
  sol::state& Lua() { return *Impl().lua; }
  /// A global of the running state, read with the given type.
  template <class T>
  T Global(const char* name) {
    return Lua()[name].get<T>();
  }
  /// Result of evaluating a Lua expression in the running state.
  template <class T>
  T Eval(const std::string& expression) {
    auto result = Lua().safe_script("return " + expression, sol::script_pass_on_error);
    if (!result.valid()) throw std::runtime_error(result.get<sol::error>().what());
    return result.get<T>();
  }

  /// Runs a chunk in the running state; its error text, or nothing when it ran.
  std::optional<std::string> RunLua(const std::string& code) {
    auto result = Lua().safe_script(code, sol::script_pass_on_error);
    if (result.valid()) return std::nullopt;
    return std::string(result.get<sol::error>().what());
  }

  /// Lines logged so far at error level.
  std::vector<std::string> ErrorLines() {
    std::vector<std::string> lines;
    const std::string text = log.Text();
    const std::string marker = "[Quorvane] error ";
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
      // A line ends where the next log line starts; messages may span several lines.
      size_t end = text.find("\n[Quorvane]", at + 1);
      if (end == std::string::npos) end = text.size() - 1;
      lines.push_back(text.substr(at + marker.size(), end - at - marker.size()));
    }
    return lines;
  }

  CaptureStderr log;
  Scene scene;
  GameContext context;
  ScriptSystem scripts;
};

}  // namespace qv::test
