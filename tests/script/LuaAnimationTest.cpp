// Animation clips and sprite flipbooks as scripts drive them: the option forms of play_animation
// and crossfade, globals against members, automatic locomotion, and the sprite members with
// their clamps and 64-bit-safe frame numbers.
#include <gtest/gtest.h>

#include "tests/script/ScriptFixture.h"

namespace qv {
namespace {

using test::ScriptFixture;

// Drives clips and sprite sheets through Lua text and then checks the scene's own data. A test
// creates entities, adds clips with AddClip or a Sprite component, calls Start, and runs script
// lines with RunLua or Eval. RunLua's result is true when the script raised an error, so
// ASSERT_FALSE means the line ran through. Refused values do not raise: they leave the old value
// in place and add a line to ErrorLines. Many tables run in order on one entity, so a row can
// depend on what the row before left behind.
class LuaAnimationTest : public ::testing::Test, public ScriptFixture {
 protected:
  /// A clip named `name` that moves `target` along x for a second.
  void AddClip(const std::string& name, Entity target) {
    AnimationClip clip;
    clip.name = name;
    clip.duration = 1.0f;
    AnimationChannel channel;
    channel.target = target;
    channel.path = ChannelPath::Translation;
    channel.times = {0.0f, 1.0f};
    channel.values = {glm::vec4(0.0f), glm::vec4(1.0f, 0.0f, 0.0f, 0.0f)};
    clip.channels.push_back(channel);
    scene.clips.push_back(clip);
  }
  /// The playback of clip `name`; fails the test when none plays.
  const AnimationPlayback& Playing(const std::string& name) {
    for (const AnimationPlayback& playback : scene.playbacks) {
      // The name alone is not enough: a playback whose target weight is below 1, such as one
      // fading out, does not count as playing.
      if (scene.clips[playback.clip].name == name && playback.targetWeight == 1.0f) return playback;
    }
    ADD_FAILURE() << name << " is not playing";
    // ADD_FAILURE does not leave the function, so a reference must still be returned. The static
    // object outlives the call, and the caller's checks then run on its default values.
    static AnimationPlayback none;
    return none;
  }
};

TEST_F(LuaAnimationTest, OptionFormsOfPlayAndCrossfade) {
  const Entity door = scene.CreateEntity("Door");
  AddClip("Open", door);
  Start();
  struct Row {
    const char* call;
    bool loop;
    float speed;
    float fade;
  } rows[] = {
      {"play_animation('Open')", false, 1.0f, 0.0f},  // scripts' clips play once by default
      {"play_animation('Open', true)", true, 1.0f, 0.0f},
      {"play_animation('Open', true, 2)", true, 2.0f, 0.0f},
      {"play_animation('Open', {loop = true, fade = 0.5})", true, 1.0f, 0.5f},
      {"play_animation('Open', {speed = 3}, 2)", false, 3.0f, 0.0f},  // the table wins over the speed argument
      {"play_animation('Open', 'loop', 2)", false, 1.0f, 0.0f},       // another kind: the defaults
      {"crossfade('Open')", true, 1.0f, 0.3f},
      {"crossfade('Open', 0.1, false)", false, 1.0f, 0.1f},
      {"find('Door'):play_animation('Open', true, 0.5)", true, 0.5f, 0.0f},
      {"find('Door'):crossfade('Open', 0.2)", true, 1.0f, 0.2f},
  };
  for (const Row& row : rows) {
    // Each row starts with no playback, so loop, speed and fade can only come from its own call.
    scene.playbacks.clear();
    ASSERT_TRUE(Eval<bool>(row.call)) << row.call;
    const AnimationPlayback& playback = Playing("Open");
    EXPECT_EQ(playback.loop, row.loop) << row.call;
    EXPECT_FLOAT_EQ(playback.speed, row.speed) << row.call;
    // The fade is stored as weight per second, the inverse of the script's seconds: 0.5 s becomes
    // 2 and 0.1 s becomes 10. No fade is stored as rate 0, which also avoids a division by zero
    // here.
    EXPECT_FLOAT_EQ(playback.fadeRate, row.fade > 0.0f ? 1.0f / row.fade : 0.0f) << row.call;
  }
  // The or chain gives false only when all three calls return false, so an unknown clip is a quiet
  // false in each form and not an error.
  EXPECT_FALSE(Eval<bool>("play_animation('Close') or crossfade('Close') or find('Door'):play_animation('Close')"));
  for (const char* wrong :
       {"play_animation()", "play_animation(5)", "crossfade({})", "stop_animation()", "is_playing(nil)",
        "find('Door'):play_animation()", "find('Door'):animate_character('walk')"}) {
    EXPECT_TRUE(RunLua(wrong)) << wrong;
  }
}

TEST_F(LuaAnimationTest, GlobalsSeeEveryClipMembersOnlyTheirOwn) {
  const Entity rig = scene.CreateEntity("Rig");
  const Entity arm = scene.CreateEntity("Arm");
  scene.registry.Emplace<Parent>(arm, Parent{rig});
  const Entity lamp = scene.CreateEntity("Lamp");
  AddClip("Wave", arm);
  AddClip("Flicker", lamp);
  Start();
  EXPECT_EQ(Eval<std::string>("table.concat(animations(), ' ')"), "Wave Flicker");
  EXPECT_EQ(Eval<std::string>("table.concat(find('Rig'):animations(), ' ')"), "Wave");  // an ancestor of the target
  EXPECT_EQ(Eval<int>("#find('Lamp'):animations()"), 1);
  ASSERT_TRUE(Eval<bool>("play_animation('Wave', true)"));
  EXPECT_TRUE(Eval<bool>("is_playing('Wave') and find('Rig'):is_playing('Wave')"));
  EXPECT_FALSE(Eval<bool>("find('Lamp'):is_playing('Wave')"));
  EXPECT_FALSE(Eval<bool>("find('Lamp'):play_animation('Wave')"));  // not its clip
  // Stopping a clip that belongs to another entity raises nothing and has no effect, which the
  // next check confirms.
  ASSERT_FALSE(RunLua("find('Lamp'):stop_animation('Wave')"));
  EXPECT_TRUE(Eval<bool>("is_playing('Wave')"));
  ASSERT_FALSE(RunLua("find('Rig'):stop_animation('Wave')"));
  EXPECT_FALSE(Eval<bool>("is_playing('Wave')"));
  ASSERT_TRUE(Eval<bool>("play_animation('Flicker', true)"));
  // With a fade of half a second and no frame run in between, the clip cannot have faded out yet,
  // so the check below sees it while it is still fading.
  ASSERT_FALSE(RunLua("stop_animation('Flicker', 0.5)"));
  EXPECT_FALSE(Eval<bool>("is_playing('Flicker')"));  // fading out counts as stopped
}

TEST_F(LuaAnimationTest, AnimateCharacterAndAutoAnimate) {
  const Entity hero = scene.CreateEntity("Hero");
  scene.CreateEntity("Rock");
  Start();
  EXPECT_FALSE(Eval<bool>("find('Hero').auto_animate"));
  ASSERT_FALSE(RunLua("find('Rock').auto_animate = false"));  // nothing to switch: nothing made
  EXPECT_FALSE(scene.registry.AllOf<CharacterAnimation>(scene.FindEntity("Rock")));
  // The table mixes good and odd fields: run is a number where a clip name belongs and counts as
  // absent, so runClip stays empty, and the missing walk_speed leaves 1.4.
  ASSERT_FALSE(RunLua("find('Hero'):animate_character({idle = 'Idle', walk = 'Walk', run = 5, run_speed = 6})"));
  const CharacterAnimation& animation = scene.registry.Get<CharacterAnimation>(hero);
  EXPECT_EQ(animation.idleClip, "Idle");
  EXPECT_EQ(animation.walkClip, "Walk");
  EXPECT_EQ(animation.runClip, "");
  EXPECT_FLOAT_EQ(animation.walkSpeed, 1.4f);
  EXPECT_FLOAT_EQ(animation.runSpeed, 6.0f);
  EXPECT_TRUE(Eval<bool>("find('Hero').auto_animate"));
  // No frame runs here, so the current clip is set by hand. Without it the check that switching
  // off clears currentClip would pass on a name that was empty all along.
  scene.registry.Get<CharacterAnimation>(hero).currentClip = "Walk";
  ASSERT_FALSE(RunLua("find('Hero').auto_animate = false"));
  EXPECT_FALSE(scene.registry.Get<CharacterAnimation>(hero).automatic);
  EXPECT_TRUE(scene.registry.Get<CharacterAnimation>(hero).currentClip.empty());
}

TEST_F(LuaAnimationTest, SpriteFramesClampOnTheSheetAndAWrittenFrameStops) {
  const Entity flame = scene.CreateEntity("Flame");
  Sprite& sprite = scene.registry.Emplace<Sprite>(flame);
  // Sixteen tiles: scripts count frames 1 to 16, the component stores 0 to 15.
  sprite.grid = {4, 4};
  scene.CreateEntity("Rock");
  Start();
  ASSERT_FALSE(RunLua("f = find('Flame')"));
  struct Frame {
    const char* value;
    int stored;
  } frames[] = {{"20", 15},
                {"1", 0},
                {"0", 0},
                {"-5", 0},
                {"2.6", 2},
                {"1e300", 15},
                {"math.mininteger", 0},
                {"math.maxinteger", 15},
                {"7", 6}};
  for (const Frame& frame : frames) {
    // Set again for each row, so that a false afterwards shows that this write stopped the
    // playback.
    sprite.playing = true;
    ASSERT_FALSE(RunLua(std::string("f.sprite_frame = ") + frame.value)) << frame.value;
    // A written number is rounded, clamped to the sheet and lowered by one: 2.6 becomes frame 3,
    // stored as 2, while 20 becomes 16, stored as 15. Huge values must clamp before they are
    // narrowed to int, or they could wrap to some frame in the middle.
    EXPECT_EQ(sprite.currentFrame, frame.stored) << frame.value;
    EXPECT_FALSE(sprite.playing) << frame.value;
  }
  EXPECT_EQ(Eval<int>("f.sprite_frame"), 7);
  ASSERT_FALSE(RunLua("f.sprite_frame = 0/0"));  // refused: the frame stays
  EXPECT_EQ(sprite.currentFrame, 6);
  EXPECT_EQ(ErrorLines().size(), 1u);

  struct Play {
    const char* call;
    // These are stored values, so first is one below the script's number. The count is cut to the
    // tiles left: first 3 is index 2, which leaves 16 - 2 = 14 of the 20 asked for. Arguments that
    // are absent keep what the row before stored, so the order of the rows matters.
    int first, count;
    float fps;
    bool loop;
  } plays[] = {
      {"f:play_sprite({first = 3, count = 20})", 2, 14, 0.0f, true},
      {"f:play_sprite(5, 4, 12, false)", 4, 4, 12.0f, false},
      {"f:play_sprite()", 4, 4, 12.0f, false},  // restarts as it was
      {"f:play_sprite({fps = 24, loop = true})", 4, 4, 24.0f, true},
      {"f:play_sprite(100, 3)", 15, 1, 24.0f, true},
      {"f:play_sprite(1, 2.5, 'x', 1)", 0, 1, 24.0f, true},  // other kinds count as absent
      {"f:play_sprite(2, math.maxinteger)", 1, 15, 24.0f, true},
      {"f:play_sprite(2, math.mininteger)", 1, 1, 24.0f, true},
  };
  for (const Play& play : plays) {
    // Frame 9, half a frame time and a stopped sprite match no row's result, so the checks below
    // prove that every call restarts from its first frame.
    sprite.currentFrame = 9;
    sprite.frameTime = 0.5f;
    sprite.playing = false;
    ASSERT_FALSE(RunLua(play.call)) << play.call;
    EXPECT_EQ(sprite.firstFrame, play.first) << play.call;
    EXPECT_EQ(sprite.frameCount, play.count) << play.call;
    EXPECT_FLOAT_EQ(sprite.fps, play.fps) << play.call;
    EXPECT_EQ(sprite.loop, play.loop) << play.call;
    EXPECT_EQ(sprite.currentFrame, play.first) << play.call;
    EXPECT_EQ(sprite.frameTime, 0.0f) << play.call;
    EXPECT_TRUE(Eval<bool>("f.sprite_playing")) << play.call;
  }
  ASSERT_FALSE(RunLua("f:stop_sprite()"));
  EXPECT_FALSE(sprite.playing);
  // Stopping keeps the frame shown: index 1 is where the last row, with first = 2, began.
  EXPECT_EQ(sprite.currentFrame, 1);

  // A sheet of no tiles still has its one frame.
  sprite.grid = {0, 7};
  ASSERT_FALSE(RunLua("f.sprite_frame = 3 f:play_sprite(4, 9)"));
  EXPECT_EQ(sprite.currentFrame, 0);
  EXPECT_EQ(sprite.frameCount, 1);
}

TEST_F(LuaAnimationTest, SpriteLooksAndTheirLimits) {
  const Entity flame = scene.CreateEntity("Flame");
  Sprite& sprite = scene.registry.Emplace<Sprite>(flame);
  scene.CreateEntity("Rock");
  Start();
  ASSERT_FALSE(
      RunLua("f = find('Flame') f.sprite_alpha = 2 f.sprite_color = vec3(2, -1, 0.5) "
             "f.sprite_flip_x = true f.sprite_flip_y = true f.sprite_lit = true f.sprite_pixelated = true "
             "f.sprite_layer = 2.6 f.sprite_order = -3"));
  // Colour is held at zero from below but not capped at 1, so 2 survives and -1 becomes 0. Alpha
  // is held within 0 to 1, and writing the colour leaves it alone.
  EXPECT_EQ(sprite.color, glm::vec4(2, 0, 0.5f, 1));
  EXPECT_TRUE(sprite.flipX && sprite.flipY && sprite.lit && sprite.pixelated);
  EXPECT_EQ(sprite.layer, 3);
  EXPECT_EQ(sprite.order, -3);
  EXPECT_EQ(Eval<glm::vec3>("f.sprite_color"), glm::vec3(2, 0, 0.5f));
  ASSERT_FALSE(RunLua("f.sprite_alpha = -1 f.sprite_layer = 1e300 f.sprite_order = math.mininteger"));
  EXPECT_EQ(sprite.color.a, 0.0f);
  EXPECT_EQ(sprite.layer, 2147483647);
  // Written as a subtraction because 2147483648 does not fit an int, so negating it would not give
  // an int constant.
  EXPECT_EQ(sprite.order, -2147483647 - 1);
  // Non-finite numbers are refused, not clamped: 1e300 above went to the largest layer, but
  // -math.huge here leaves the order as it was. One NaN component refuses the whole colour.
  ASSERT_FALSE(
      RunLua("f.sprite_alpha = 0/0 f.sprite_color = vec3(0/0, 1, 1) f.sprite_layer = 0/0 f.sprite_order = -math.huge"));
  EXPECT_EQ(sprite.color, glm::vec4(2, 0, 0.5f, 0));
  // One report for each of the four refused writes; the clamped writes before them reported
  // nothing.
  EXPECT_EQ(ErrorLines().size(), 4u);

  // Without a Sprite: the empty values, and writes change nothing.
  struct Row {
    const char* member;
    const char* reads;
  } rows[] = {{"sprite_frame", "0"},      {"sprite_playing", "false"},
              {"sprite_flip_x", "false"}, {"sprite_flip_y", "false"},
              {"sprite_lit", "false"},    {"sprite_pixelated", "false"},
              {"sprite_alpha", "0.0"},    {"sprite_layer", "0"},
              {"sprite_order", "0"},      {"sprite_color", "vec3(0.000, 0.000, 0.000)"}};
  for (const Row& row : rows) {
    EXPECT_EQ(Eval<std::string>(std::string("tostring(find('Rock').") + row.member + ")"), row.reads) << row.member;
  }
  ASSERT_FALSE(RunLua("r = find('Rock') r.sprite_frame = 3 r:play_sprite(1) r:stop_sprite() r.sprite_alpha = 1"));
  // A value of the wrong kind raises a Lua error, and so does any write to sprite_playing, which
  // scripts can only read.
  for (const char* wrong : {"f.sprite_frame = 'x'", "f.sprite_layer = {}", "f.sprite_alpha = nil", "f.sprite_color = 1",
                            "f.sprite_lit = 1", "f.sprite_playing = true"}) {
    EXPECT_TRUE(RunLua(wrong)) << wrong;
  }
}

}  // namespace
}  // namespace qv
