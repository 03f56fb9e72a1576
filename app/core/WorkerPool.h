#pragma once
// The process-wide pool of worker threads that runs data-parallel loops for the main thread.
//
// One operation: ParallelFor splits [0, count) into chunks; the workers and the calling thread
// claim chunks with an atomic add until none is left, and the call returns when every index has
// been processed. There is no task queue: one loop runs at a time, from one calling thread.
// Between loops a worker spins for at most kWorkerPoolSpin, so that the several loops of one frame
// start without a wake-up, then sleeps on a condition variable: an idle pool costs nothing.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace qv {

/// How long a worker that finished a loop, and a caller waiting for a loop's last range, spin
/// before they sleep. Longer spins make back-to-back loops cheaper and burn more idle CPU.
inline constexpr std::chrono::microseconds kWorkerPoolSpin{50};

class WorkerPool {
 public:
  /// The pool, created on the first call (safe when several threads make it at once) with
  /// WorkerCountFor(hardware threads) workers, disabled when QV_JOBS is exactly "0". Its
  /// workers are stopped and joined at process exit.
  static WorkerPool& Instance();

  /// A pool of its own with this many workers (tests, benchmarks). A disabled pool still starts
  /// its workers but runs every loop on the calling thread.
  WorkerPool(size_t workerCount, bool enabled);
  /// Stops and joins the workers.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// Calls fn(begin, end) on half-open ranges that together cover [0, count) exactly once, each
  /// at least max(grain, 1) long except possibly the last, and returns when all calls returned.
  /// fn runs on up to workers + 1 threads at once, in any order: it must touch only data the
  /// ranges partition, must not throw, and must not call ParallelFor itself (the inner call
  /// would wait for the worker running the outer one). fn is referenced, never copied, so the
  /// call allocates nothing.
  template <typename Fn>
  void ParallelFor(size_t count, size_t grain, Fn&& fn) {
    using Callable = std::remove_reference_t<Fn>;
    RangeFn job{const_cast<void*>(static_cast<const void*>(&fn)),
                [](void* object, size_t begin, size_t end) { (*static_cast<Callable*>(object))(begin, end); }};
    Run(count, grain, job);
  }

  size_t WorkerCount() const { return workerCount_; }
  bool Enabled() const { return enabled_; }

  /// Workers for a machine with this many hardware threads: one fewer than the threads (the
  /// calling thread takes part), at least one (a count of 0 means "unknown").
  static size_t WorkerCountFor(unsigned hardwareThreads);
  /// False only when QV_JOBS holds exactly "0": every loop then runs on the calling thread.
  static bool EnabledFor(const std::optional<std::string>& qvJobs);

 private:
  /// A non-owning reference to the caller's function: an object and a trampoline.
  struct RangeFn {
    void* object = nullptr;
    void (*call)(void*, size_t, size_t) = nullptr;
  };

  /// What the caller watches of one worker, on a cache line of its own: a worker announces and
  /// ends its part in a loop with plain stores to its own line, and the caller reads the lines,
  /// instead of every thread adding to one shared counter (each such add moves the line between
  /// cores, and they queue up).
  struct alignas(64) WorkerState {
    std::atomic<bool> inJob{false};
  };

  void Run(size_t count, size_t grain, RangeFn fn);
  /// Runs one chunk of the current loop and adds its length to processed; false when none is left.
  bool RunChunk(size_t& processed);
  /// Adds a thread's processed indices to the loop's total (one add per thread and loop).
  void AddCompleted(size_t processed);
  bool SkipClaimedJob(size_t& seen);
  bool AnyWorkerInJob() const;
  /// Ends a worker's part in a loop, waking the caller if it sleeps on it.
  void Leave(WorkerState& state);
  /// Waits, spinning first, until done() holds; done() must change only through stores followed
  /// by WakeCaller().
  template <typename Done>
  void WaitForWorkers(std::unique_lock<std::mutex>& lock, Done done);
  void WakeCaller();
  void WorkerMain(WorkerState& state);
  void Stop();

  const size_t workerCount_;
  const bool enabled_;
  std::unique_ptr<WorkerState[]> states_;
  std::vector<std::thread> workers_;

  // The job description (job_, count_, chunk_, next_, completed_) is written by the caller only
  // under mutex_, with publishing_ set and no worker in a job. A worker sets its inJob and then
  // checks publishing_ (both sequentially consistent, so the caller either sees the worker or the
  // worker sees the caller) before it reads the description; so a worker never takes a range of
  // a new job with an old function, and entering a job takes no lock. generation_ and stop_
  // change only under mutex_ and are atomic so that the spins can watch them.
  std::mutex mutex_;
  std::condition_variable work_;  // Workers wait here for a new generation or stop.
  std::condition_variable done_;  // The caller waits here for the job's end and for idle workers.
  std::atomic<bool> stop_{false};
  std::atomic<size_t> generation_{0};
  std::atomic<bool> publishing_{false};
  // Set while the caller sleeps on done_ (under mutex_): only then do leaving workers lock the
  // mutex to wake it.
  std::atomic<bool> callerAsleep_{false};
  RangeFn job_;
  // Atomic so that a worker may look, without the mutex, whether a loop is already all claimed.
  std::atomic<size_t> count_{0};
  std::atomic<size_t> chunk_{0};

  // Claimed and finished indices of the current job, on their own cache lines so that claiming
  // a chunk does not contend with finishing one.
  alignas(64) std::atomic<size_t> next_{0};
  alignas(64) std::atomic<size_t> completed_{0};
};

}  // namespace qv
