// Sprite flipbooks: a range of a sheet's frames played at a frame rate, looping or stopping.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "scene/Scene.h"

namespace qv {
namespace {

struct SpriteScene {
  Scene scene;
  Entity entity = kNullEntity;
  explicit SpriteScene(const Sprite& sprite) {
    entity = scene.CreateEntity("Sprite");
    scene.registry.Emplace<Sprite>(entity, sprite);
  }
  Sprite& Get() { return scene.registry.Get<Sprite>(entity); }
  /// The frames shown after each of `steps` updates of `dt`.
  std::vector<int> Play(int steps, float dt) {
    std::vector<int> frames;
    for (int i = 0; i < steps; ++i) {
      scene.UpdateSpriteAnimations(dt);
      frames.push_back(Get().currentFrame);
    }
    return frames;
  }
};

Sprite Flipbook(int first, int count, float fps, bool loop, glm::ivec2 grid = {4, 4}) {
  Sprite s;
  s.grid = grid;
  s.firstFrame = first;
  s.currentFrame = first;
  s.frameCount = count;
  s.fps = fps;
  s.loop = loop;
  return s;
}

TEST(SpriteAnimation, ALoopStepsThroughItsRangeAndComesBackAfterOneCycle) {
  SpriteScene t(Flipbook(5, 4, 10.0f, true));
  EXPECT_EQ(t.Play(9, 0.1f), (std::vector<int>{6, 7, 8, 5, 6, 7, 8, 5, 6}));  // 0.4 s: first again
  EXPECT_TRUE(t.Get().playing);
  EXPECT_LT(t.Get().frameTime, 0.4f) << "a loop keeps its time within one cycle";
}

TEST(SpriteAnimation, AOneShotStopsOnItsLastFrameAsSoonAsItIsReached) {
  SpriteScene t(Flipbook(2, 4, 10.0f, false));
  EXPECT_EQ(t.Play(2, 0.1f), (std::vector<int>{3, 4}));
  EXPECT_TRUE(t.Get().playing);
  EXPECT_EQ(t.Play(1, 0.1f), (std::vector<int>{5}));  // 0.3 s
  EXPECT_FALSE(t.Get().playing);
  const float stoppedAt = t.Get().frameTime;
  EXPECT_EQ(t.Play(3, 0.1f), (std::vector<int>{5, 5, 5}));
  EXPECT_EQ(t.Get().frameTime, stoppedAt) << "a stopped sprite keeps its time";
}

TEST(SpriteAnimation, FramesStayInsideTheSheet) {
  const struct {
    Sprite sprite;
    int expected;
  } rows[] = {
      {[] {
         Sprite s = Flipbook(20, 1, 0.0f, true);
         return s;
       }(),
       15},  // beyond a 4 x 4 sheet
      {[] {
         Sprite s = Flipbook(-3, 1, 0.0f, true);
         return s;
       }(),
       0},  // before it
      {[] {
         Sprite s = Flipbook(3, 1, 0.0f, true, {0, -2});
         return s;
       }(),
       0},  // a sheet below 1 x 1
      {[] {
         Sprite s = Flipbook(14, 4, 10.0f, true);
         s.playing = false;
         return s;
       }(),
       14},
      {[] {
         Sprite s = Flipbook(INT_MAX, 8, 10.0f, true);
         return s;
       }(),
       15},  // first + offset overflows int
      {[] {
         Sprite s = Flipbook(0, 3, 10.0f, true, {4096, 4096});
         s.currentFrame = INT_MAX;
         s.playing = false;
         return s;
       }(),
       INT_MAX},  // 4096 x 4096 fits
  };
  for (const auto& row : rows) {
    SpriteScene t(row.sprite);
    t.scene.UpdateSpriteAnimations(0.25f);
    EXPECT_EQ(t.Get().currentFrame, std::min(row.expected, 4096 * 4096 - 1))
        << "first " << row.sprite.firstFrame << ", grid " << row.sprite.grid.x << " x " << row.sprite.grid.y;
  }
}

TEST(SpriteAnimation, KeepsAnimatingAfterDaysAndAtAbsurdRates) {
  // Ten days into a loop a float sum no longer grows by a 60 Hz frame; the loop must go on.
  SpriteScene days(Flipbook(0, 4, 10.0f, true));
  days.Get().frameTime = 864000.0f;
  const std::vector<int> frames = days.Play(30, 1.0f / 60.0f);
  EXPECT_NE(frames.front(), frames.back());

  SpriteScene fast(Flipbook(0, 16, 1e30f, true));
  for (int frame : fast.Play(10, 1.0f / 60.0f)) {
    EXPECT_GE(frame, 0);
    EXPECT_LT(frame, 16);
  }
  SpriteScene once(Flipbook(0, 16, 1e30f, false));
  EXPECT_EQ(once.Play(1, 1.0f / 60.0f), (std::vector<int>{15}));
  EXPECT_FALSE(once.Get().playing);
}

}  // namespace
}  // namespace qv
