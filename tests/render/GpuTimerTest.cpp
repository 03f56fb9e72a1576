// The pass timer's bookkeeping without a GPU.
#include <gtest/gtest.h>

#include "render/GpuTimer.h"

namespace qv {
namespace {

TEST(GpuTimer, ResultsAreSmoothedAndKeptInFirstSeenOrder) {
  GpuTimer timer;
  const char* first[] = {"shadows", "sky + opaque"};
  const uint64_t stamps1[] = {1'000'000, 3'000'000, 7'000'000};  // 2 ms, 4 ms
  timer.Accumulate(stamps1, first, 2);
  ASSERT_EQ(timer.Results().size(), 2u);
  EXPECT_EQ(timer.Results()[0].label, "shadows");
  EXPECT_FLOAT_EQ(timer.Results()[0].ms, 2.0f);  // the first value is taken unchanged
  EXPECT_FLOAT_EQ(timer.Results()[1].ms, 4.0f);

  // A later frame moves each entry 5 % of the way; a new label goes to the end.
  const char* second[] = {"sky + opaque", "tonemap", "shadows"};
  const uint64_t stamps2[] = {0, 14'000'000, 15'000'000, 16'000'000};  // 14, 1, 1 ms
  timer.Accumulate(stamps2, second, 3);
  ASSERT_EQ(timer.Results().size(), 3u);
  EXPECT_EQ(timer.Results()[0].label, "shadows");
  EXPECT_EQ(timer.Results()[1].label, "sky + opaque");
  EXPECT_EQ(timer.Results()[2].label, "tonemap");
  EXPECT_FLOAT_EQ(timer.Results()[0].ms, 2.0f + (1.0f - 2.0f) * 0.05f);
  EXPECT_FLOAT_EQ(timer.Results()[1].ms, 4.0f + (14.0f - 4.0f) * 0.05f);
  EXPECT_FLOAT_EQ(timer.Results()[2].ms, 1.0f);

  timer.Accumulate(stamps2, second, 0);  // a frame without marks adds nothing
  EXPECT_EQ(timer.Results().size(), 3u);
}

}  // namespace
}  // namespace qv
