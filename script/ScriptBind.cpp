// The registration order of the Lua API on a new state. Each group is bound in its own
// translation unit; this file only fixes the order.
#include "script/LuaBindings.h"
#include "script/ScriptSystemImpl.h"

namespace qv {

void ScriptSystem::Impl::Bind() {
  sol::state& state = *lua;
  OpenLibraries(state);
  BindPrint(state);
  BindVec3(state);
  BindEntity();
  BindEntityPose();
  BindEntitySim();
  BindEntityAnimation();
  BindEntitySprite();
  BindEntityLook();
  SpeedUpEntityMembers();
  BindWorld();
  BindAnimation();
  state["game"] = state.create_table();
  BindInput();
  BindVr();
  BindSaveData();  // its `load` replaces the base library's
  BindUi();
  BindGraphics();
  BindGameFlow();
  BindPlayer();
  // Filled by every Update before the frame's hooks; empty while the scripts start.
  state["time"] = state.create_table();
  BindCamera();
  BindNet();
  // Last, so a plugin whose id names an engine table extends it.
  BindPlugins();
}

}  // namespace qv
