/*
 * Drives the worker pool through loops of many sizes and checks which index ranges the loop
 * function receives, on which threads, and in how many calls. Most tests build a pool of their own
 * with a fixed worker count and an on/off switch, so results do not depend on the machine's cores.
 * ParallelFor blocks until its ranges are done, which lets the tests read their local results
 * afterwards without a lock.
 */
#include "app/core/WorkerPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace qv {
namespace {

using Range = std::pair<size_t, size_t>;

/// Runs one loop and returns its ranges sorted by start (the function records them under a lock).
std::vector<Range> RangesOf(WorkerPool& pool, size_t count, size_t grain) {
  std::mutex mutex;
  std::vector<Range> ranges;
  // Ranges arrive in whatever order the threads take them, hence the lock here and the sort below.
  pool.ParallelFor(count, grain, [&](size_t begin, size_t end) {
    std::lock_guard lock(mutex);
    ranges.emplace_back(begin, end);
  });
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

TEST(WorkerPool, EveryIndexExactlyOnceOverCountsGrainsAndThreads) {
  for (size_t workers : {1, 2, 3, 7, 16}) {
    WorkerPool pool(workers, true);
    for (size_t count : {0, 1, 2, 10, 100, 1000, 4097, 100003}) {
      // Grain 0 counts as 1, and 200000 exceeds every count, so those loops stay whole.
      for (size_t grain : {0, 1, 16, 64, 512, 200000}) {
        SCOPED_TRACE(testing::Message() << "workers " << workers << " count " << count << " grain " << grain);
        // make_unique value-initialises the array, so each counter starts at zero; with count 0 it
        // is empty and the checks below pass trivially.
        auto hits = std::make_unique<std::atomic<int>[]>(count);
        std::atomic<bool> shortRange{false};
        pool.ParallelFor(count, grain, [&](size_t begin, size_t end) {
          // Only the range that ends the loop may be shorter than the grain.
          if (end - begin < std::max<size_t>(grain, 1) && end != count) shortRange = true;
          for (size_t i = begin; i < end; ++i) hits[i].fetch_add(1, std::memory_order_relaxed);
        });
        EXPECT_FALSE(shortRange);
        size_t wrong = 0;
        // Catches both a skipped index (0 hits) and a repeated one (2 or more).
        for (size_t i = 0; i < count; ++i) wrong += hits[i].load() != 1;
        EXPECT_EQ(wrong, 0u);
      }
    }
  }
}

TEST(WorkerPool, ChunkingFollowsGrainAndThreadCount) {
  WorkerPool seven(7, true);
  // About four chunks per thread: 1000 / (4 * 7 + 4) + 1 = 32 indices per chunk.
  auto ranges = RangesOf(seven, 1000, 1);
  ASSERT_EQ(ranges.size(), 32u);
  EXPECT_EQ(ranges.front(), Range(0, 32));
  EXPECT_EQ(ranges.back(), Range(992, 1000));

  // The grain wins when it is larger: 100 / 32 + 1 gives only 4, so chunks are 64 long and the
  // last takes the remaining 36.
  EXPECT_EQ(RangesOf(seven, 100, 64), (std::vector<Range>{{0, 64}, {64, 100}}));
  EXPECT_TRUE(RangesOf(seven, 0, 1).empty());
}

TEST(WorkerPool, SmallOrDisabledLoopsRunAsOneCallOnTheCaller) {
  struct Case {
    bool enabled;
    size_t count, grain;
  };
  WorkerPool enabled(4, true);
  WorkerPool disabled(4, false);
  // A count equal to the grain still makes one call, and a disabled pool makes one call however
  // long the loop is.
  for (Case c : {Case{true, 10, 16}, Case{true, 16, 16}, Case{true, 1, 0}, Case{false, 1000000, 1}}) {
    SCOPED_TRACE(testing::Message() << "enabled " << c.enabled << " count " << c.count << " grain " << c.grain);
    std::vector<std::pair<Range, std::thread::id>> calls;  // One call expected: no lock needed.
    (c.enabled ? enabled : disabled).ParallelFor(c.count, c.grain, [&](size_t begin, size_t end) {
      calls.push_back({{begin, end}, std::this_thread::get_id()});
    });
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, Range(0, c.count));
    EXPECT_EQ(calls[0].second, std::this_thread::get_id());
  }
}

TEST(WorkerPool, WorkersTakePartInLongLoops) {
  WorkerPool pool(3, true);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  pool.ParallelFor(64, 1, [&](size_t, size_t) {
    {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    }
    // Sleeping outside the lock lets calls overlap, and keeps the first thread from finishing the
    // whole loop before a worker wakes.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  EXPECT_GT(threads.size(), 1u);
}

TEST(WorkerPool, BackToBackLoopsNeverCallAnEarlierLoopsFunction) {
  // A worker that wakes only after its loop has ended must leave without touching the next
  // loop's ranges with the old function; each loop's function lives on its own stack frame.
  WorkerPool pool(7, true);
  std::atomic<int> current{-1};
  std::atomic<int> stale{0};
  for (int job = 0; job < 3000; ++job) {
    current = job;
    const size_t count = 8 + job % 97;
    std::vector<int> hits(count, 0);
    // job is captured by value, so a late call of an old function still carries its own number and
    // differs from current. The plain ints in hits need no atomics because ranges do not overlap.
    pool.ParallelFor(count, 1, [&, job](size_t begin, size_t end) {
      if (current.load() != job) stale.fetch_add(1);
      for (size_t i = begin; i < end; ++i) ++hits[i];
    });
    ASSERT_EQ(std::count(hits.begin(), hits.end(), 1), static_cast<long>(count)) << "job " << job;
  }
  EXPECT_EQ(stale.load(), 0);
}

TEST(WorkerPool, ThreadCountAndJobsSwitch) {
  EXPECT_EQ(WorkerPool::WorkerCountFor(0), 1u);  // Unknown hardware.
  EXPECT_EQ(WorkerPool::WorkerCountFor(1), 1u);
  EXPECT_EQ(WorkerPool::WorkerCountFor(2), 1u);
  // One thread is left for the caller, which works on the loop too; the result never drops below
  // 1.
  EXPECT_EQ(WorkerPool::WorkerCountFor(8), 7u);

  struct Case {
    std::optional<std::string> value;
    bool enabled;
  };
  // Only the exact text "0" switches the pool off; unset, empty, padded or longer values leave it
  // on.
  for (const Case& c : {Case{std::nullopt, true}, Case{"0", false}, Case{"00", true}, Case{"1", true}, Case{"", true},
                        Case{" 0", true}}) {
    EXPECT_EQ(WorkerPool::EnabledFor(c.value), c.enabled) << c.value.value_or("(unset)");
  }
}

TEST(WorkerPool, InstanceIsOneSharedPool) {
  std::vector<WorkerPool*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes its own slot, and the joins below make the slots readable here.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &WorkerPool::Instance(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), seen[0]), static_cast<long>(seen.size()));
  EXPECT_GE(seen[0]->WorkerCount(), 1u);
}

}  // namespace
}  // namespace qv
