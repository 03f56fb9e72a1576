// World streaming and live link figures.
//   StreamingUpdateIdle      WorldStreaming::Update over 1,000 cells and 4 viewers with nothing
//                            to load or unload, beside the same distances and sort in a plain
//                            loop (StreamingPlainLoop); target streaming_vs_plain <= 1.5 and
//                            allocations_per_call = 0.
//   LiveLinkTenThousandMoves 10,000 "transform" lines arriving over loopback, applied in one
//                            poll, beside parsing the same lines with nlohmann alone; target
//                            poll_vs_parse <= 2.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "scene/Scene.h"
#include "scene/import/LiveLink.h"
#include "scene/import/WorldStreaming.h"
#include "script/ScriptSystem.h"
#include "sim/PhysicsWorld.h"
#include "tests/net/NetTestSupport.h"

// The counting operator new below hands out malloc's memory, which its operator delete returns
// with free; GCC cannot see that the two are a pair once they are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Counts allocations on this thread while `counting` is set, to show that an idle update makes none.
thread_local bool counting = false;
thread_local long allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qv {
namespace {

constexpr int kCells = 1000;
const std::vector<glm::vec3> kViewers = {{0, 0, 0}, {30, 2, -40}, {-80, 0, 10}, {5, 50, 200}};

/// 1,000 cells of 64 m in rows of 40, all at least 10 km away from every viewer.
Scene FarGrid() {
  Scene scene;
  for (int i = 0; i < kCells; ++i) {
    const float x = 10000.0f + static_cast<float>(i % 40) * 64.0f;
    const float z = static_cast<float>(i / 40) * 64.0f;
    scene.settings.streamCells.push_back({"cell.glb", {x, 0, z}, {x + 64, 10, z + 64}});
  }
  return scene;
}

struct Plain {
  std::vector<glm::vec3> min, max;
  std::vector<std::pair<float, std::size_t>> order;
  void Run(const std::vector<glm::vec3>& viewers) {
    order.clear();
    for (std::size_t i = 0; i < min.size(); ++i) {
      float nearest = 1e30f;
      for (const glm::vec3& v : viewers) {
        const float dx = std::max({v.x - max[i].x, min[i].x - v.x, 0.0f});
        const float dz = std::max({v.z - max[i].z, min[i].z - v.z, 0.0f});
        nearest = std::min(nearest, std::sqrt(dx * dx + dz * dz));
      }
      order.emplace_back(nearest, i);
    }
    std::sort(order.begin(), order.end());
  }
};

Plain PlainFrom(const Scene& scene) {
  Plain plain;
  for (const StreamCell& cell : scene.settings.streamCells) {
    plain.min.push_back(cell.min);
    plain.max.push_back(cell.max);
  }
  plain.order.reserve(plain.min.size());
  return plain;
}

void BM_StreamingPlainLoop(benchmark::State& state) {
  Plain plain = PlainFrom(FarGrid());
  for (auto _ : state) {
    plain.Run(kViewers);
    benchmark::DoNotOptimize(plain.order.data());
  }
}
BENCHMARK(BM_StreamingPlainLoop)->Unit(benchmark::kMicrosecond);

void BM_StreamingUpdateIdle(benchmark::State& state) {
  Scene scene = FarGrid();
  ScriptSystem scripts;
  WorldStreaming streaming;
  streaming.Start(scene, glm::vec3(0.0f));
  Plain plain = PlainFrom(scene);
  double update = 0.0, loop = 0.0;
  long calls = 0;
  allocations = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    counting = true;
    benchmark::DoNotOptimize(streaming.Update(scene, scripts, kViewers));
    counting = false;
    const auto t1 = std::chrono::steady_clock::now();
    plain.Run(kViewers);
    benchmark::DoNotOptimize(plain.order.data());
    const auto t2 = std::chrono::steady_clock::now();
    update += std::chrono::duration<double>(t1 - t0).count();
    loop += std::chrono::duration<double>(t2 - t1).count();
    ++calls;
  }
  state.counters["streaming_vs_plain"] = update / loop;
  state.counters["allocations_per_call"] = static_cast<double>(allocations) / static_cast<double>(calls);
}
BENCHMARK(BM_StreamingUpdateIdle)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

std::vector<std::string> MoveLines(int count) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) {
    lines.push_back(R"({"op":"transform","name":"Cube","matrix":[1,0,0,0,0,1,0,0,0,0,1,0,)" + std::to_string(i % 97) +
                    ".5," + std::to_string(i % 13) + ",-2.25,1]}\n");
  }
  return lines;
}

/// A client of the link that sends without waiting; false when the system would not take it all.
bool SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void BM_LiveLinkTenThousandMoves(benchmark::State& state) {
  constexpr int kLines = 10000;
  Scene scene;
  scene.CreateEntity("Cube");
  PhysicsWorld physics;
  physics.StartLevel(scene);
  LiveLink link;
  const int port = test::FreeUdpPort();
  if (!link.Start(port)) {
    state.SkipWithError("no port for the live link");
    return;
  }
  const auto lines = MoveLines(kLines);
  std::string all;
  for (const auto& line : lines) all += line;

  double poll = 0.0, parse = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || !SendAll(fd, all)) {
      ::close(fd);
      state.SkipWithError("loopback would not hold 10,000 lines");
      return;
    }
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    int changes = link.Poll(scene, physics);  // accepts and applies what has arrived
    const auto t1 = std::chrono::steady_clock::now();
    for (const auto& line : lines) benchmark::DoNotOptimize(nlohmann::json::parse(line, nullptr, false));
    const auto t2 = std::chrono::steady_clock::now();
    poll += std::chrono::duration<double>(t1 - t0).count();
    parse += std::chrono::duration<double>(t2 - t1).count();
    state.PauseTiming();
    if (changes != kLines) state.SkipWithError("not every line arrived before the poll");
    ::close(fd);
    while (link.Connected()) link.Poll(scene, physics);
    state.ResumeTiming();
  }
  state.counters["poll_vs_parse"] = poll / parse;
}
BENCHMARK(BM_LiveLinkTenThousandMoves)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
}  // namespace qv
