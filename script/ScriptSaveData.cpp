// Script save data: `save`, `load` and `delete_save` on one save.json per game in the player's
// data folder. Nothing is cached: every call reads the file, every save writes it whole and
// atomically, so a crash never leaves half a file and two levels never disagree.
#include "app/core/Log.h"
#include "app/core/UserData.h"
#include "script/GameContext.h"
#include "script/LuaJson.h"
#include "script/ScriptSystemImpl.h"

namespace qv {

std::filesystem::path ScriptSystem::Impl::SaveFilePath() const { return UserDataDir(context->title) / "save.json"; }

void ScriptSystem::Impl::SaveValue(const std::string& key, const sol::object& value) {
  const bool erase = !value.valid() || value.get_type() == sol::type::lua_nil;
  nlohmann::json member;
  if (!erase) {
    member = LuaToJson(value);
    // The file is written later, where a refusal would only be a warning: text that is not
    // valid UTF-8 must reach the script now, with the file untouched. The file's own contents
    // were parsed, so they are valid already.
    (void)member.dump();
  }
  (void)nlohmann::json(key).dump();

  const std::filesystem::path path = SaveFilePath();
  DataFileState state = DataFileState::kMissing;
  nlohmann::json doc = ReadJsonFile(path, &state);
  if (state == DataFileState::kDamaged || !(doc.is_object() || doc.is_null())) {
    // Writing over it would lose every value it held: keep it for repair first.
    if (!KeepBrokenFile(path)) return;
    doc = nlohmann::json::object();
  }
  if (doc.is_null()) doc = nlohmann::json::object();
  if (erase) {
    doc.erase(key);
  } else {
    doc[key] = std::move(member);
  }
  SaveJsonAtomic(path, doc);  // a failure is its warning; the previous file stays
}

sol::object ScriptSystem::Impl::LoadValue(const std::string& key, const sol::object& fallback) {
  const nlohmann::json doc = ReadJsonFile(SaveFilePath());
  if (doc.is_object()) {
    auto it = doc.find(key);
    if (it != doc.end()) return JsonToLua(*it, *lua);  // a saved null is nil, not the default
  }
  return fallback;
}

void ScriptSystem::Impl::BindSaveData() {
  sol::state& state = *lua;
  state.set_function("save", [this](const std::string& key, sol::object value) { SaveValue(key, value); });
  // Replaces the base library's `load`: scripts turn no text into code.
  state.set_function("load", [this](const std::string& key, sol::object fallback) { return LoadValue(key, fallback); });
  state.set_function("delete_save", [this] { DeleteDataFile(SaveFilePath()); });
}

}  // namespace qv
