#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Environment.h"
#include "platform/HeapReuse.h"
#include "platform/LargePages.h"
#include "platform/MessageBox.h"
#include "platform/Process.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace qv::platform {
namespace {

// Big buffers start on a large page and end on one, so no small page at either end is touched;
// smaller ones are only aligned for the widest vector loads. Every byte asked for is writable.
TEST(LargePages, BigBuffersSpanWholeLargePages) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const struct {
    std::size_t bytes, alignment;
  } cases[] = {{0, 64}, {1, 64}, {100, 64}, {4 * kMiB - 1, 64}, {4 * kMiB, 2 * kMiB}, {9 * kMiB + 3, 2 * kMiB}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const LargePageMemory memory = AllocateLargePages(c.bytes);
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory.get()) % c.alignment, 0u);
    if (c.bytes > 0) {
      std::memset(memory.get(), 0x5a, c.bytes);
      EXPECT_EQ(memory[c.bytes - 1], std::byte{0x5a});
    }
  }
}

// A frame's worth of small blocks, written, freed and asked for again, as a software driver's
// triangle bins are each frame: once freed memory is kept for reuse, the second round is served
// from pages the process already has. The first round shows the count counts. (A sanitizer's
// allocator keeps freed blocks out of reuse on purpose, so there is nothing to see under one.)
TEST(HeapReuse, FreedBlocksAreReusedWithoutFaultingPagesIn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator";
#endif
  KeepFreedMemoryForReuse();
  constexpr std::size_t kBlock = 64 * 1024, kBlocks = 512;  // 32 MiB
  constexpr std::size_t kPages = kBlock * kBlocks / 4096;
  uint64_t faulted[2] = {0, 0};
  for (uint64_t& round : faulted) {
    const uint64_t before = PagesFaultedIn();
    std::vector<char*> blocks;
    for (std::size_t i = 0; i < kBlocks; ++i) {
      blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
      ASSERT_NE(blocks.back(), nullptr);
      std::memset(blocks.back(), static_cast<int>(i), kBlock);
    }
    for (char* block : blocks) std::free(block);
    round = PagesFaultedIn() - before;
  }
  EXPECT_GT(faulted[0], kPages / 2);
  EXPECT_LT(faulted[1], kPages / 100);
}

// While the heap's pages are faulted in ahead, a thread that writes blocks the heap grew by finds
// their pages there: it takes almost no fault of its own, where without it each page costs one.
// Only blocks past the heap's end of the start count (one from a hole the heap already had was
// faulted in long before, or is shared with the parent until written). In a child process, so
// the heap's settings do not change the other tests' heaps.
TEST(HeapReuse, PagesTheHeapGrowsByAreFaultedInAhead) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator";
#endif
  for (const bool ahead : {false, true}) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      constexpr std::size_t kBlock = 256 * 1024, kNewBlocks = 128;  // 32 MiB past the heap's end
      KeepFreedMemoryForReuse();
      const auto heapEnd = reinterpret_cast<std::uintptr_t>(sbrk(0));
      HeapFaultAhead faulting;
      if (ahead) faulting.Start(std::size_t{4} << 20);
      std::vector<char*> grown;
      for (int i = 0; i < 4096 && grown.size() < kNewBlocks; ++i) {
        auto* block = static_cast<char*>(std::malloc(kBlock));
        if (block && reinterpret_cast<std::uintptr_t>(block) >= heapEnd) grown.push_back(block);
      }
      // The faulting thread catches up with the heap's end (within seconds on a loaded machine).
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (ahead && faulting.Faulted() < kBlock * kNewBlocks && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      rusage before{}, after{};
      getrusage(RUSAGE_THREAD, &before);
      for (char* block : grown) std::memset(block, 0x5a, kBlock);
      getrusage(RUSAGE_THREAD, &after);
      const long pages = static_cast<long>(grown.size() * kBlock / 4096);
      _exit(pages == 0 ? 255 : static_cast<int>(100 * (after.ru_minflt - before.ru_minflt) / pages));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const int faultedPercent = WEXITSTATUS(status);
    ASSERT_NE(faultedPercent, 255) << "no block came from past the heap's end";
    if (ahead) {
      EXPECT_LT(faultedPercent, 5) << "the writing thread faulted its pages in itself";
    } else {
      EXPECT_GT(faultedPercent, 50) << "the count does not count";
    }
  }
}

// A thread started after the main heap was shared takes its blocks from that heap, as a Vulkan
// driver's queue thread does its triangle bins; a thread with a heap of its own takes them from a
// mapping of that heap. In a child process, so the other tests keep their heaps.
TEST(HeapReuse, NewThreadsTakeBlocksFromTheMainHeap) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator";
#endif
  constexpr int kBlocks = 8;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    constexpr std::size_t kBlock = std::size_t{4} << 20;
    KeepFreedMemoryForReuse();
    ShareMainHeapWithNewThreads();
    std::vector<std::uintptr_t> blocks;
    std::thread([&] {
      for (int i = 0; i < kBlocks; ++i) blocks.push_back(reinterpret_cast<std::uintptr_t>(std::malloc(kBlock)));
    }).join();
    // The main heap: the mappings named so (advice given to a part of it splits it).
    std::uintptr_t lo = UINTPTR_MAX, hi = 0;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
      std::uintptr_t begin = 0, end = 0;
      if (line.find("[heap]") == std::string::npos) continue;
      if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &begin, &end) != 2) continue;
      lo = std::min(lo, begin);
      hi = std::max(hi, end);
    }
    int inHeap = 0;
    for (const std::uintptr_t block : blocks) inHeap += block >= lo && block + kBlock <= hi ? 1 : 0;
    _exit(inHeap);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kBlocks);
}

TEST(Environment, SetGetAndUnset) {
  SetEnv("QV_PLATFORM_TEST", "a b");
  EXPECT_EQ(GetEnv("QV_PLATFORM_TEST").value_or(""), "a b");
  UnsetEnv("QV_PLATFORM_TEST");
  EXPECT_FALSE(GetEnv("QV_PLATFORM_TEST").has_value());
}

TEST(Environment, ExecutablePathIsThisProgram) {
  auto exe = ExecutablePath();
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_EQ(exe.filename(), "platform_tests");
}

// The path a program was started by keeps a symbolic link as it is: a game's program linked
// into PATH must find the link's folder, not the real file's.
TEST(Environment, InvokedPathKeepsLinksAndSearchesPath) {
  test::TempDir dir;
  auto program = dir.Write("real/game", "#!/bin/sh\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_symlink(program, dir / "bin" / "linked");
  dir.Write("notes/linked", "not a program");
  std::filesystem::create_directories(dir / "dirs" / "linked");
  test::ScopedEnv env;
  // Folders that hold no program of the name (a plain file, a folder) are passed over.
  env.Set("PATH", (dir / "notes").string() + "::" + (dir / "dirs").string() + ":" + (dir / "bin").string());
  const auto cwd = std::filesystem::current_path();
  const std::string linkPath = (dir / "bin" / "linked").string();
  const struct {
    const char* argv0;
    std::filesystem::path expected;
  } cases[] = {
      {"linked", dir / "bin" / "linked"},
      {linkPath.c_str(), dir / "bin" / "linked"},
      {"./some/../prog", cwd / "prog"},
      {"game", {}},
      {"", {}},
      {nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv0 ? c.argv0 : "null");
    EXPECT_EQ(InvokedPath(c.argv0), c.expected);
  }
}

TEST(Process, ArgumentsReachTheChildUninterpreted) {
  test::TempDir dir;
  auto marker = dir / "made; echo injected";
  // A shell would split this at the ";"; an argument vector passes it whole.
  EXPECT_EQ(RunProcessAndWait({"touch", marker.string()}), 0);
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(RunProcessAndWait({"false"}), 1);
  EXPECT_EQ(RunProcessAndWait({"qv-no-such-program"}), -1);
  EXPECT_TRUE(ProgramOnPath("sh"));
  EXPECT_FALSE(ProgramOnPath("qv-no-such-program"));
}

// Waits (bounded) for a file a started program writes.
std::string WaitForFile(const std::filesystem::path& path) {
  for (int i = 0; i < 400 && !std::filesystem::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return test::TempDir::Read(path);
}

TEST(Process, StartedProcessesRunInTheirFolderWithTheirArguments) {
  test::TempDir dir;
  auto script = dir.Write("run.sh", "#!/bin/sh\necho \"$(pwd)|$1|$2\" > out.txt\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(dir / "work");
  std::string error;
  ASSERT_TRUE(StartProcess({script.string(), "a b; c", "$HOME"}, dir / "work", &error)) << error;
  EXPECT_EQ(WaitForFile(dir / "work/out.txt"), (dir / "work").string() + "|a b; c|$HOME\n");
  EXPECT_FALSE(StartProcess({(dir / "missing").string()}, dir.Path(), &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(StartProcess({script.string()}, dir / "no-such-folder", &error));
}

TEST(Process, WaitsForAnotherProcessWithATimeLimit) {
  pid_t pid = fork();
  if (pid == 0) {
    pause();  // until the test ends it
    _exit(0);
  }
  EXPECT_FALSE(WaitForProcessExit(pid, std::chrono::milliseconds(50)));
  kill(pid, SIGKILL);
  EXPECT_TRUE(WaitForProcessExit(pid, std::chrono::seconds(30)));  // a zombie has ended
  waitpid(pid, nullptr, 0);
  EXPECT_TRUE(WaitForProcessExit(pid, std::chrono::seconds(30)));  // gone altogether
  // 0 and negative numbers would name process groups: never waited for.
  EXPECT_TRUE(WaitForProcessExit(0, std::chrono::seconds(30)));
  EXPECT_TRUE(WaitForProcessExit(-1, std::chrono::seconds(30)));
  EXPECT_TRUE(WaitForProcessExit(-CurrentProcessId(), std::chrono::seconds(30)));
}

TEST(Process, OnlyWebAddressesAreOpened) {
  test::TempDir dir;
  auto fake = dir.Write("bin/xdg-open", "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/opened.txt\"\n");
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  test::ScopedEnv env;
  env.Set("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "/usr/bin/xterm", "--help",
                              "smb://host/share", "http://x/\nfile:///etc"})
    EXPECT_FALSE(OpenWebPage(refused)) << refused;
  EXPECT_TRUE(OpenWebPage("https://example.org/get?a=1&b=$(id)"));
  EXPECT_EQ(WaitForFile(dir / "bin/opened.txt"), "https://example.org/get?a=1&b=$(id)\n");
}

TEST(Environment, VrIsOfferedWhenARuntimeIsRegistered) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.Set("XR_RUNTIME_JSON", std::nullopt);
  env.Set("XDG_CONFIG_HOME", (dir / "home").string());
  env.Set("XDG_CONFIG_DIRS", (dir / "a").string() + ":" + (dir / "b").string());
  bool etc = std::filesystem::exists("/etc/openxr/1/active_runtime.json");
  EXPECT_EQ(VrRuntimeOffered(), etc);
  for (const char* where : {"home", "b"}) {
    dir.Write(std::string(where) + "/openxr/1/active_runtime.json", "{}");
    EXPECT_TRUE(VrRuntimeOffered()) << where;
    std::filesystem::remove_all(dir / where);
  }
  env.Set("XR_RUNTIME_JSON", "/nowhere.json");
  EXPECT_TRUE(VrRuntimeOffered());
}

TEST(ErrorBox, HookCapturesInsteadOfShowing) {
  std::string seen;
  SetErrorBoxHook([&](const std::string& caption, const std::string& text) { seen = caption + "/" + text; });
  ShowErrorBox("Caption", "Text");
  SetErrorBoxHook(nullptr);
  EXPECT_EQ(seen, "Caption/Text");
}

TEST(ErrorBox, WithoutDisplayGoesToStandardError) {
  auto display = GetEnv("DISPLAY");
  UnsetEnv("DISPLAY");
  test::CaptureStderr err;
  ShowErrorBox("Can't run the game", "Something failed.");
  EXPECT_EQ(err.Text(), "Can't run the game\nSomething failed.\n");
  if (display) SetEnv("DISPLAY", *display);
}

}  // namespace
}  // namespace qv::platform
