// The `ui` table: HUD requests kept in GameContext until they run out or are removed, and
// immediate Dear ImGui widgets that draw only while the application's UI frame is open.
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <string>

#include "app/core/Utf8.h"
#include "script/GameContext.h"
#include "script/ScriptSystemImpl.h"

namespace qv {
namespace {

/// Every immediate widget this wide, in pixels.
constexpr float kWidgetWidth = 360.0f;
/// Bytes of a `ui.input` field, its terminating zero included.
constexpr std::size_t kInputBytes = 256;
/// No title bar, resize, move, scrollbar or collapse; always auto-resized; no saved settings.
constexpr ImGuiWindowFlags kMenuFlags =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
    ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;
static_assert(kMenuFlags == 367);

/// What `ui.controls` found in one entry: both texts, or why it was refused.
struct ControlEntry {
  std::string label;
  std::string action;
  bool labelIsText = false;
  bool actionIsText = false;
};

}  // namespace

void ScriptSystem::Impl::BindUi() {
  sol::table ui = lua->create_table();

  ui.set_function("message", [this](const std::string& text, sol::optional<double> seconds) {
    const double time = seconds.value_or(3.0);
    if (!CheckFinite("ui.message", "seconds", {time})) return;
    context->level.hud.message = text;
    context->level.hud.messageTime = static_cast<float>(time);
  });
  // Any non-string subtitle is the empty text and still takes the subtitle's place.
  ui.set_function("title", [this](const std::string& title, sol::object subtitle, sol::optional<double> seconds) {
    const double time = seconds.value_or(4.0);
    if (!CheckFinite("ui.title", "seconds", {time})) return;
    context->level.hud.titleText = title;
    context->level.hud.subtitleText =
        subtitle.get_type() == sol::type::string ? subtitle.as<std::string>() : std::string();
    context->level.hud.titleTime = static_cast<float>(time);
  });
  ui.set_function("set", [this](const std::string& key, sol::object text) {
    if (text.get_type() == sol::type::string && !text.as<std::string>().empty()) {
      context->level.hud.values[key] = text.as<std::string>();
    } else {
      context->level.hud.values.erase(key);
    }
  });
  ui.set_function("bar", [this](const std::string& key, sol::optional<double> fill, sol::optional<double> red,
                                sol::optional<double> green, sol::optional<double> blue) {
    if (!fill) {
      context->level.hud.bars.erase(key);
      return;
    }
    if (!CheckFinite("ui.bar", "fill and colour", {*fill, red.value_or(0.0), green.value_or(0.0), blue.value_or(0.0)}))
      return;
    HudState::Bar& bar = context->level.hud.bars[key];  // a new bar is full and red
    bar.fill = std::clamp(static_cast<float>(*fill), 0.0f, 1.0f);
    if (red) bar.colour.r = static_cast<float>(*red);
    if (green) bar.colour.g = static_cast<float>(*green);
    if (blue) bar.colour.b = static_cast<float>(*blue);
  });
  ui.set_function("fade", [this](double amount, sol::optional<double> seconds) {
    if (!CheckFinite("ui.fade", "amount and seconds", {amount, seconds.value_or(0.0)})) return;
    context->level.hud.fadeTarget = std::clamp(static_cast<float>(amount), 0.0f, 1.0f);
    if (!seconds) {
      context->level.hud.fadeSpeed = 2.0f;
    } else if (*seconds <= 0.0) {
      context->level.hud.fadeSpeed = 1000.0f;
    } else {
      // A tiny time would give an infinite speed, which times a zero frame step is NaN.
      context->level.hud.fadeSpeed = static_cast<float>(std::min(1.0 / *seconds, static_cast<double>(FLT_MAX)));
    }
  });
  ui.set_function("fading",
                  [this]() { return std::fabs(context->level.hud.fade - context->level.hud.fadeTarget) > 0.001f; });
  ui.set_function("cursor", [this](bool on) { context->level.cursorVisible = on; });

  // Bad entries are reported one by one and the good ones kept: a typo in one hint must not
  // cost the level its whole key help.
  ui.set_function("controls", [this](sol::object list) {
    context->level.controlHints.clear();
    const sol::type type = list.get_type();
    if (type != sol::type::table && type != sol::type::userdata) return;
    std::vector<ControlEntry> entries;
    // Only the Lua C API inside: __pairs or __index may raise an error.
    auto collect = [&entries](lua_State* L) {
      // The texts are copied only once both lookups are done: no C++ value is alive across a
      // call that may raise an error.
      auto readEntry = [&entries](lua_State* state, int value) {
        const int kind = lua_type(state, value);
        if (kind != LUA_TTABLE && kind != LUA_TUSERDATA) return;
        const bool label = lua_geti(state, value, 1) == LUA_TSTRING;
        const bool action = lua_geti(state, value, 2) == LUA_TSTRING;
        entries.push_back({label ? lua_tostring(state, -2) : "", action ? lua_tostring(state, -1) : "", label, action});
        lua_pop(state, 2);
      };
      if (luaL_getmetafield(L, 1, "__pairs") != LUA_TNIL) {
        lua_pushvalue(L, 1);
        lua_call(L, 1, 3);  // iterator, state, first key
        for (;;) {
          lua_pushvalue(L, -3);
          lua_pushvalue(L, -3);
          lua_pushvalue(L, -3);
          lua_call(L, 2, 2);
          if (lua_isnil(L, -2)) break;
          readEntry(L, lua_gettop(L));
          lua_pop(L, 1);
          lua_replace(L, -2);  // the key becomes the next control value
        }
      } else if (lua_istable(L, 1)) {
        lua_pushnil(L);
        while (lua_next(L, 1) != 0) {
          readEntry(L, lua_gettop(L));
          lua_pop(L, 1);
        }
      }
      return 0;
    };
    lua_State* L = lua->lua_state();
    list.push(L);
    if (auto error = RunProtected(collect, 1, 0)) throw std::runtime_error(*error);
    for (const ControlEntry& entry : entries) {
      const auto action = entry.labelIsText && entry.actionIsText ? FindInputAction(entry.action) : std::nullopt;
      if (action) {
        context->level.controlHints.push_back({entry.label, *action});
      } else {
        const std::string name = entry.actionIsText ? entry.action : "?";
        ReportError("ui.controls", "each entry is {\"Label\", \"action\"}; unknown action \"" + name + "\"");
      }
    }
  });

  ui.set_function("menu", [this](const std::string& title, sol::object fn) {
    if (!Callable(fn)) {
      throw std::invalid_argument("bad argument #2 to 'menu' (function expected, got " +
                                  sol::type_name(fn.lua_state(), fn.get_type()) + ")");
    }
    if (!context->inUiFrame) return;
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(0.5f * display.x, 0.55f * display.y), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowBgAlpha(0.6f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(28.0f, 22.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(10.0f, 12.0f));
    ImGui::Begin(("##menu_" + title).c_str(), nullptr, kMenuFlags);
    if (!title.empty()) {
      if (context->titleFont) ImGui::PushFont(context->titleFont);
      const float x =
          std::max((ImGui::GetWindowWidth() - ImGui::CalcTextSize(title.c_str()).x) / 2.0f, ImGui::GetCursorPosX());
      ImGui::SetCursorPosX(x);
      ImGui::TextUnformatted(title.c_str());
      if (context->titleFont) ImGui::PopFont();
      ImGui::Spacing();
    }
    ImFont* body = context->largeFont;
    if (body) ImGui::PushFont(body);
    uiCounter = 0;
    // Protected, so the window, font and style are popped whatever the function does.
    const std::optional<std::string> error = ProtectedCall(MakeProtected(fn));
    if (body) ImGui::PopFont();
    ImGui::End();
    ImGui::PopStyleVar(2);
    if (error) ReportError("ui.menu", error->empty() ? "unknown exception" : *error);
  });
  ui.set_function("button", [this](const std::string& label) {
    if (!context->inUiFrame) return false;
    const bool clicked = ImGui::Button(label.c_str(), ImVec2(kWidgetWidth, 0.0f));
    // The first button of a menu that just appeared takes keyboard and gamepad focus.
    if (uiCounter == 0 && ImGui::IsWindowAppearing()) ImGui::SetItemDefaultFocus();
    ++uiCounter;
    return clicked;
  });
  ui.set_function("input", [this](const std::string& id, sol::object fallback) {
    auto [field, created] = uiText.try_emplace(id);
    if (created && fallback.get_type() == sol::type::string) field->second = fallback.as<std::string>();
    if (context->inUiFrame) {
      // Cut on a character boundary: half a character would be invalid UTF-8 for good.
      char buffer[kInputBytes] = {};
      const std::string shown = CutUtf8(field->second, kInputBytes - 1);
      std::copy(shown.begin(), shown.end(), buffer);
      ImGui::SetNextItemWidth(kWidgetWidth);
      if (ImGui::InputText(("##" + id).c_str(), buffer, kInputBytes)) field->second = buffer;
    }
    return field->second;
  });
  ui.set_function("text", [this](const std::string& text) {
    if (context->inUiFrame) ImGui::TextWrapped("%s", text.c_str());
  });
  ui.set_function("space", [this](sol::optional<double> height) {
    const double h = height.value_or(10.0);
    if (!CheckFinite("ui.space", "the height", {h}) || !context->inUiFrame) return;
    ImGui::Dummy(ImVec2(1.0f, static_cast<float>(h)));
  });

  (*lua)["ui"] = ui;
}

}  // namespace qv
