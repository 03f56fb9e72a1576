#include "app/core/WorkerPool.h"

#include <algorithm>
#include <cstdlib>

#include "platform/Environment.h"

namespace qv {
namespace {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

/// Spins until done() holds or kWorkerPoolSpin has passed; true when done() held.
template <typename Done>
bool SpinUntil(Done done) {
  const auto until = std::chrono::steady_clock::now() + kWorkerPoolSpin;
  for (unsigned i = 1;; ++i) {
    if (done()) return true;
    CpuRelax();
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return false;
  }
}

}  // namespace

WorkerPool& WorkerPool::Instance() {
  // Never destroyed: the exit handler only stops and joins the workers, so a loop started by
  // another static's destructor after it still runs (on the calling thread) instead of touching
  // a dead object.
  static WorkerPool* pool = [] {
    auto* created =
        new WorkerPool(WorkerCountFor(std::thread::hardware_concurrency()), EnabledFor(platform::GetEnv("QV_JOBS")));
    std::atexit([] { Instance().Stop(); });
    return created;
  }();
  return *pool;
}

size_t WorkerPool::WorkerCountFor(unsigned hardwareThreads) { return hardwareThreads > 1 ? hardwareThreads - 1 : 1; }

bool WorkerPool::EnabledFor(const std::optional<std::string>& qvJobs) { return !(qvJobs && *qvJobs == "0"); }

WorkerPool::WorkerPool(size_t workerCount, bool enabled)
    : workerCount_(workerCount), enabled_(enabled), states_(std::make_unique<WorkerState[]>(workerCount)) {
  workers_.reserve(workerCount);
  for (size_t i = 0; i < workerCount; ++i) workers_.emplace_back([this, i] { WorkerMain(states_[i]); });
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

void WorkerPool::Run(size_t count, size_t grain, RangeFn fn) {
  if (count == 0) return;
  const size_t minChunk = std::max<size_t>(grain, 1);
  if (!enabled_ || workerCount_ == 0 || minChunk >= count) {
    fn.call(fn.object, 0, count);
    return;
  }
  std::unique_lock lock(mutex_);
  // A worker that woke late for the previous job may still be leaving it, reading the old job's
  // count and chunk; new workers stay out from here until the job is published.
  publishing_.store(true);
  WaitForWorkers(lock, [this] { return !AnyWorkerInJob(); });
  job_ = fn;
  chunk_.store(std::max(minChunk, count / (4 * workerCount_ + 4) + 1), std::memory_order_relaxed);
  count_.store(count, std::memory_order_relaxed);
  next_.store(0, std::memory_order_relaxed);
  completed_.store(0, std::memory_order_relaxed);
  ++generation_;
  publishing_.store(false);
  lock.unlock();
  work_.notify_all();

  size_t processed = 0;
  while (RunChunk(processed)) {
  }
  AddCompleted(processed);
  WaitForWorkers(lock, [this, count] { return completed_.load() == count && !AnyWorkerInJob(); });
}

template <typename Done>
void WorkerPool::WaitForWorkers(std::unique_lock<std::mutex>& lock, Done done) {
  if (SpinUntil(done)) return;
  if (!lock.owns_lock()) lock.lock();
  // Leaving workers store, then look at callerAsleep_; the caller stores it, then looks at their
  // stores (all sequentially consistent): one of the two sees the other, so no wake-up is lost.
  callerAsleep_.store(true);
  done_.wait(lock, done);
  callerAsleep_.store(false);
}

void WorkerPool::WakeCaller() {
  if (!callerAsleep_.load()) return;
  std::lock_guard lock(mutex_);
  done_.notify_all();
}

bool WorkerPool::AnyWorkerInJob() const {
  for (size_t i = 0; i < workerCount_; ++i) {
    if (states_[i].inJob.load()) return true;
  }
  return false;
}

bool WorkerPool::RunChunk(size_t& processed) {
  const size_t count = count_.load(std::memory_order_relaxed);
  const size_t chunk = chunk_.load(std::memory_order_relaxed);
  const size_t begin = next_.fetch_add(chunk, std::memory_order_relaxed);
  if (begin >= count) return false;
  const size_t end = std::min(begin + chunk, count);
  job_.call(job_.object, begin, end);
  processed += end - begin;
  return true;
}

void WorkerPool::AddCompleted(size_t processed) {
  if (processed != 0) completed_.fetch_add(processed);
}

bool WorkerPool::SkipClaimedJob(size_t& seen) {
  // Most of a short loop's cost would be the workers' traffic for a loop whose ranges the caller
  // has already claimed. The generation is read first (acquire), so next and count come from
  // that job or a later one; a later one is published only after that job completed, so
  // next >= count means it needs nothing from this worker either way.
  const size_t generation = generation_.load(std::memory_order_acquire);
  if (generation == seen || stop_) return false;
  if (next_.load(std::memory_order_relaxed) < count_.load(std::memory_order_relaxed)) return false;
  seen = generation;
  return true;
}

void WorkerPool::Leave(WorkerState& state) {
  state.inJob.store(false);
  WakeCaller();
}

void WorkerPool::WorkerMain(WorkerState& state) {
  size_t seen = 0;
  for (;;) {
    auto published = [&] { return stop_ || generation_ != seen; };
    if (!SpinUntil(published)) {
      std::unique_lock lock(mutex_);
      work_.wait(lock, published);
    }
    if (stop_) return;
    if (SkipClaimedJob(seen)) continue;
    state.inJob.store(true);
    if (publishing_.load()) {
      Leave(state);  // The caller is writing the next job; look again once it is out.
      continue;
    }
    seen = generation_.load();
    size_t processed = 0;
    while (RunChunk(processed)) {
    }
    AddCompleted(processed);
    Leave(state);
  }
}

}  // namespace qv
