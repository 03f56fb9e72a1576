// The state channel with 10,000 replicated objects, all moved. Each figure is also given as a
// ratio ("x memcpy"; "x memcpy cpu" in the calling thread's processor time, steadier on a busy
// machine) to copying the same 330,000 bytes of records with memcpy in the same run, the
// practical limit: writing and reading the records, each half as its own peer does it (target
// within 3x for the two; also both halves in one round, as no peer does them), the host's whole
// snapshot step and a client's handling of that snapshot with its tables, matrices and buffer
// pushes (targets: under 1.5 ms each).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net/Net.h"
#include "net/NetImpl.h"
#include "net/NetRecordRuns.h"
#include "perf/NetCopyLoops.h"
#include "platform/ThreadTime.h"
#include "scene/GameplayComponents.h"
#include "scene/Scene.h"
#include "script/ScriptSystem.h"
#include "sim/PhysicsWorld.h"

namespace qv {
namespace {

constexpr int kObjects = 10000;
constexpr std::size_t kRecordBytes = 33;

/// Seconds of one round, by the wall clock and in processor time: on a shared machine the wall
/// clock also counts the time other programs ran, so both are reported.
struct Seconds {
  double wall = 0.0;
  double cpu = 0.0;
};

/// Times `rounds` calls of `round`: the mean of one, by the wall clock and in processor time.
template <class Round>
Seconds TimeRounds(int rounds, Round round) {
  const auto wallStart = std::chrono::steady_clock::now();
  const double cpuStart = platform::ThreadCpuSeconds();
  for (int i = 0; i < rounds; ++i) round();
  const double cpu = platform::ThreadCpuSeconds() - cpuStart;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  return {wall / rounds, cpu / rounds};
}

double Median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

/// Medians, by the wall clock and in processor time, of one round of each of `bodies` and, last,
/// of memcpy of the records' bytes. Each is timed in blocks of its own, in turns over the whole
/// run, and only the bodies count in the benchmark's own time: this machine changes speed from
/// one moment to the next, and a baseline timed once, at the start, carried that into the ratio
/// (the same binary read 1.8x and 3.4x a minute apart).
template <class... Bodies>
std::array<Seconds, sizeof...(Bodies) + 1> MedianRounds(benchmark::State& state, Bodies&... bodies) {
  std::vector<std::uint8_t> from(kObjects * kRecordBytes, 7), to(from.size());
  std::size_t touched = 0;
  const auto copy = [&] {
    from[touched % from.size()] = static_cast<std::uint8_t>(touched);
    ++touched;
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  };
  constexpr int kBlock = 20;
  constexpr std::size_t kCopy = sizeof...(Bodies);
  std::array<std::vector<Seconds>, kCopy + 1> blocks;
  while (state.KeepRunningBatch(kBlock)) {
    std::size_t k = 0;
    (blocks[k++].push_back(TimeRounds(kBlock, bodies)), ...);
    state.PauseTiming();
    blocks[kCopy].push_back(TimeRounds(kBlock, copy));
    state.ResumeTiming();
  }
  std::array<Seconds, kCopy + 1> medians;
  for (std::size_t k = 0; k <= kCopy; ++k) {
    std::vector<double> wall, cpu;
    for (const Seconds& s : blocks[k]) {
      wall.push_back(s.wall);
      cpu.push_back(s.cpu);
    }
    medians[k] = {Median(wall), Median(cpu)};
  }
  return medians;
}

/// `round` against memcpy's `copy`: "x memcpy" by the wall clock, "x memcpy cpu" in processor
/// time, each name after `prefix`.
void ReportAgainstMemcpy(benchmark::State& state, Seconds round, Seconds copy, const std::string& prefix = "") {
  state.counters[prefix + "x memcpy"] = round.wall / copy.wall;
  state.counters[prefix + "x memcpy cpu"] = round.cpu / copy.cpu;
}

/// Runs `body` for the benchmark's iterations and reports its time against memcpy.
template <class Body>
void Measure(benchmark::State& state, Body body) {
  const auto [round, copy] = MedianRounds(state, body);
  ReportAgainstMemcpy(state, round, copy);
  state.counters["memcpy us"] = copy.wall * 1e6;
}

/// The records of kObjects poses, as a snapshot's sender holds them (poses and visible flags in
/// arrays) and as its receiver copies them out.
struct RecordRun {
  std::vector<net::ObjectPose> sent, received;
  std::unique_ptr<bool[]> visible = std::make_unique<bool[]>(kObjects);
  std::unique_ptr<bool[]> visibleReceived = std::make_unique<bool[]>(kObjects);
  net::Bytes bytes;

  RecordRun() : sent(kObjects), received(kObjects) {
    for (int i = 0; i < kObjects; ++i) {
      const auto f = static_cast<float>(i);
      sent[static_cast<std::size_t>(i)] = {static_cast<std::uint32_t>(i), {f, f + 1.0f, f + 2.0f}, {1, 0, 0, 0}};
      visible[static_cast<std::size_t>(i)] = i % 7 != 0;
    }
    bytes.reserve(kObjects * kRecordBytes);
    Write();
  }

  /// One writer for the packet's run of records.
  void Write() {
    bytes.clear();
    net::ObjectRecordWriter records(bytes, sent.size(), true);
    records.Write(sent.data(), visible.get(), sent.size());
  }
  /// One check for the run read back.
  void Read() {
    net::ByteReader reader(bytes.data(), bytes.size());
    reader.ReadObjectRecords(received.size(), true).CopyOut(received.data(), visibleReceived.get());
  }
  void Done() {
    benchmark::DoNotOptimize(bytes.data());
    benchmark::DoNotOptimize(received.data());
    benchmark::DoNotOptimize(visibleReceived.get());
    benchmark::ClobberMemory();
  }
};

/// From poses to records and back, as a snapshot's sender and receiver go, each on its own
/// machine: `write` and `read` are timed in blocks of their own, so each has the cache to itself
/// as the memcpy has (poses and packet, about 650 KB, against its 660 KB). Their sum against the
/// memcpy is the figure; each half is also given alone.
template <class Write, class Read>
void MeasureWriteAndRead(benchmark::State& state, Write write, Read read) {
  const auto [written, readBack, copy] = MedianRounds(state, write, read);
  ReportAgainstMemcpy(state, {written.wall + readBack.wall, written.cpu + readBack.cpu}, copy);
  ReportAgainstMemcpy(state, written, copy, "write ");
  ReportAgainstMemcpy(state, readBack, copy, "read ");
  state.counters["memcpy us"] = copy.wall * 1e6;
}

void BM_NetWriteAndReadRecords(benchmark::State& state) {
  RecordRun run;
  MeasureWriteAndRead(
      state,
      [&] {
        run.Write();
        run.Done();
      },
      [&] {
        run.Read();
        run.Done();
      });
}
BENCHMARK(BM_NetWriteAndReadRecords)->Unit(benchmark::kMicrosecond);

void BM_NetWriteAndReadRecordsInOneRound(benchmark::State& state) {
  // Not a target: both halves back to back, as if one core were sender and receiver at once. A
  // round then takes nearly 1 MB through the core's cache (poses, packet, poses received), which
  // holds one memcpy's 660 KB but not this; BM_NetRecordsAsTwoMemcpys is its floor.
  RecordRun run;
  Measure(state, [&] {
    run.Write();
    run.Read();
    run.Done();
  });
}
BENCHMARK(BM_NetWriteAndReadRecordsInOneRound)->Unit(benchmark::kMicrosecond);

void BM_NetRecordsAsTwoMemcpys(benchmark::State& state) {
  // Not a target: the same three buffers (poses, packet, poses received) moved by two memcpys,
  // the record layout aside. A round over nearly 1 MB no longer stays in a core's cache as one
  // memcpy's 660 KB does, so this is the floor for writing and reading them in one round.
  RecordRun run;
  Measure(state, [&] {
    std::memcpy(run.bytes.data(), run.sent.data(), kObjects * sizeof(net::ObjectPose));
    std::memcpy(run.received.data(), run.bytes.data(), kObjects * sizeof(net::ObjectPose));
    run.Done();
  });
}
BENCHMARK(BM_NetRecordsAsTwoMemcpys)->Unit(benchmark::kMicrosecond);

/// The two memcpys above by plain copy loops, `copy` the loop.
template <class Copy>
void MeasureTwoCopyLoops(benchmark::State& state, Copy copy) {
  RecordRun run;
  Measure(state, [&] {
    copy(run.bytes.data(), run.sent.data(), kObjects * sizeof(net::ObjectPose));
    copy(run.received.data(), run.bytes.data(), kObjects * sizeof(net::ObjectPose));
    run.Done();
  });
}

void BM_NetRecordsAsTwoCopyLoops(benchmark::State& state) {
  // Not a target: memcpy moves these sizes with string moves, which write whole cache lines
  // without reading them first; code that builds records in registers stores them as this loop
  // does, with 16-byte stores, so it is its floor.
  MeasureTwoCopyLoops(state, perf::CopyByLoop16);
}
BENCHMARK(BM_NetRecordsAsTwoCopyLoops)->Unit(benchmark::kMicrosecond);

/// A level of kObjects replicated boxes, started on a service.
struct BigLevel {
  Scene scene;
  PhysicsWorld physics;
  ScriptSystem scripts;
  Net net;

  BigLevel() {
    for (int i = 0; i < kObjects; ++i) {
      const Entity e =
          scene.CreateEntity("Box", Transform{{static_cast<float>(i), 0.0f, 0.0f}, {1, 0, 0, 0}, {1, 1, 1}});
      scene.registry.Emplace<Replicated>(e, Replicated{0, "Box", {}, false});
    }
    scene.UpdateWorldTransforms();
    net.StartLevel(scene, physics, scripts, "big.glb", "assets");
  }
};

void BM_NetHostSnapshotStep(benchmark::State& state) {
  BigLevel level;
  Net::Impl& s = level.net.ImplForTests();
  s.isHost = true;
  s.players[2].hasState = true;  // a player without a connection: the snapshot is built, not sent
  s.local.hasPlayer = true;
  Measure(state, [&] {
    s.snapshotCounter = Net::Impl::kFullSnapshotEvery - 1;  // every object goes in, as when all moved
    s.SendSnapshot(Net::Impl::kSnapshotPeriod);
  });
}
BENCHMARK(BM_NetHostSnapshotStep)->Unit(benchmark::kMicrosecond);

void BM_NetClientHandleSnapshot(benchmark::State& state) {
  BigLevel level;
  Net::Impl& s = level.net.ImplForTests();
  s.connected = true;
  s.ownId = 2;
  s.hostLevelSequence = s.levelSequence;
  net::Bytes packet;
  net::WriteU8(packet, 2);
  net::Write32(packet, s.levelSequence);
  net::Write32(packet, 0.0f);
  net::WriteU16(packet, 0);
  net::WriteU16(packet, kObjects);
  for (int i = 1; i <= kObjects; ++i) {
    net::WriteObjectPose(packet, {static_cast<std::uint32_t>(i), {static_cast<float>(i), 1.0f, 0.0f}, {1, 0, 0, 0}},
                         true);
  }
  float clock = 0.0f;
  Measure(state, [&] {
    clock += 0.05f;  // each snapshot newer than the last
    std::memcpy(packet.data() + 5, &clock, sizeof clock);
    net::ByteReader reader(packet.data(), packet.size());
    s.HandleBinary(1, reader);
    s.ApplyObjectSamples(1.0f / 60.0f);
  });
}
BENCHMARK(BM_NetClientHandleSnapshot)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv
