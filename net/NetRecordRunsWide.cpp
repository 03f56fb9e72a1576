// The record copies with wide lanes, compiled for AVX-512 (with byte permutes) in this file
// alone and called only when the processor has it.
//
// Reading: a 33-byte record never lines up with a 64-byte store, so storing pose by pose splits
// about every other store across two cache lines, and the stores, not the memory, bound the
// copy. Here every pose store is a whole aligned 64 bytes, put together from the 128-byte record
// window it needs by one two-register byte permute; as the poses are 32 bytes, every store starts
// at the same place in a pose, so one pattern serves the whole run. The stores go two at a time,
// and the visible bytes of their four records come out of the two windows by one more permute
// (two where a store starts less than two bytes into a pose) as a 32-bit lane, which shifts in
// at the top of one register; sixteen such steps make 64 flags, stored at once. Gathering two
// flags a store, by a permute and a blend under a mask that moves each store, made the read
// about 8 % slower. The few bytes before the first aligned store and after the last go one by
// one.
//
// Writing: line by line of the records. Every store is a whole aligned 64 bytes, made by one
// two-register byte permute from the 64 pose bytes it needs (one load: a line holds at most 64
// pose bytes, contiguous in the poses) and a 16-bit broadcast of the visible flags of the two
// records whose flags it may hold. Where a line starts in a record (one of 33 places) picks its
// pattern, and each line starts two bytes less far into a record than the one before (modulo
// 33), so the patterns come in a fixed cycle.
// Pairs of records a store, from aligned pose loads, made a split 64-byte store and two byte
// stores a pair and measured 1.9-2.0x a memcpy of the same bytes in the benchmark against
// 1.1-1.6x this way.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "net/NetBytes.h"
#include "net/NetRecordRuns.h"

#define QV_WIDE_RECORDS __attribute__((target("avx512f,avx512bw,avx512vbmi")))

namespace qv::net::detail {
namespace {

constexpr std::size_t kPose = kObjectPoseBytes;
constexpr std::size_t kRecord = kObjectPoseBytes + 1;
constexpr std::size_t kLane = 64;

/// Unpacking: for a store starting `c` bytes into a pose (0..31), which byte of the 128-byte
/// record window (from `c` bytes into that pose's record) each of the 64 bytes takes.
struct UnpackTable {
  alignas(kLane) std::array<std::array<std::uint8_t, kLane>, kPose> index{};
};

constexpr UnpackTable MakeUnpackTable() {
  UnpackTable table;
  for (std::size_t c = 0; c < kPose; ++c) {
    for (std::size_t t = 0; t < kLane; ++t) table.index[c][t] = static_cast<std::uint8_t>(t + (c + t) / kPose);
  }
  return table;
}
constexpr UnpackTable kUnpackTable = MakeUnpackTable();

/// Packing: for a 64-byte line of records starting `s` bytes into a record (0..32), which byte
/// each of the 64 takes: below 64, that byte of the 64 pose bytes from the line's first pose byte
/// on; 64 and 65, the visible flags of the line's first record and of the next (a line reaches
/// at most two flags).
struct LinePackTable {
  alignas(kLane) std::array<std::array<std::uint8_t, kLane>, kRecord> index{};
};

constexpr LinePackTable MakeLinePackTable() {
  LinePackTable table;
  for (std::size_t s = 0; s < kRecord; ++s) {
    for (std::size_t t = 0; t < kLane; ++t) {
      const std::size_t record = (s + t) / kRecord;
      table.index[s][t] = static_cast<std::uint8_t>((s + t) % kRecord < kPose ? t - record : kLane + record);
    }
  }
  return table;
}
constexpr LinePackTable kLinePackTable = MakeLinePackTable();

/// Pose bytes [from, to) one by one.
void UnpackBytes(std::uint8_t* poses, const std::uint8_t* in, std::size_t from, std::size_t to) {
  for (std::size_t p = from; p < to; ++p) poses[p] = in[p + p / kPose];
}

/// The bytes of `flags` as visible flags (1 or 0) at `at` on.
QV_WIDE_RECORDS void StoreFlags(bool* at, __m512i flags) {
  _mm512_storeu_si512(at, _mm512_maskz_mov_epi8(_mm512_test_epi8_mask(flags, flags), _mm512_set1_epi8(1)));
}

/// `kFlagsInLows`: the stores start two or more bytes into a pose, so the four visible bytes of a
/// step's records all lie in the lower halves of its two windows.
template <bool kWithVisible, bool kFlagsInLows>
QV_WIDE_RECORDS void Unpack(const std::uint8_t* in, std::size_t n, std::uint8_t* poses, bool* visible, std::size_t p) {
  const std::size_t total = n * kPose, inTotal = n * kRecord;
  UnpackBytes(poses, in, 0, p);
  // Every store starts `c` bytes into a pose, the same for all: one pattern for the loop. The
  // window of a store starting in pose k also holds the visible bytes of records k and k + 1, at
  // `first` and `second`.
  const std::size_t c = p % kPose;
  const std::size_t firstRecord = p / kPose;
  const __m512i index = _mm512_load_si512(kUnpackTable.index[c].data());
  std::size_t record = firstRecord;
  if constexpr (kWithVisible) {
    const std::size_t first = kPose - c, second = 2 * kRecord - 1 - c;
    // Byte k of each 32-bit lane takes record k's visible byte: from the two lower halves, or the
    // first two from the first window and the last two from the second.
    const __m512i flagIndex = _mm512_set1_epi32(
        static_cast<int>(kFlagsInLows ? first | second << 8 | (kLane + first) << 16 | (kLane + second) << 24
                                      : first | second << 8 | first << 16 | second << 24));
    __m512i flags = _mm512_setzero_si512();
    std::size_t flagsFrom = firstRecord, steps = 0;
    for (; p + 2 * kLane <= total && kRecord * (record + 2) + c + 2 * kLane <= inTotal; p += 2 * kLane, record += 4) {
      const std::uint8_t* window = in + kRecord * record + c;
      const __m512i low = _mm512_loadu_si512(window);
      const __m512i high = _mm512_loadu_si512(window + kLane);
      const __m512i nextLow = _mm512_loadu_si512(window + 2 * kRecord);
      const __m512i nextHigh = _mm512_loadu_si512(window + 2 * kRecord + kLane);
      _mm512_store_si512(poses + p, _mm512_permutex2var_epi8(low, index, high));
      _mm512_store_si512(poses + p + kLane, _mm512_permutex2var_epi8(nextLow, index, nextHigh));
      __m512i four;
      if constexpr (kFlagsInLows) {
        four = _mm512_permutex2var_epi8(low, flagIndex, nextLow);
      } else {
        four = _mm512_mask_blend_epi8(__mmask64{0xCCCCCCCCCCCCCCCC}, _mm512_permutex2var_epi8(low, flagIndex, high),
                                      _mm512_permutex2var_epi8(nextLow, flagIndex, nextHigh));
      }
      // The zero-masking form with every lane kept: GCC's plain form starts from an undefined
      // register and warns about it.
      flags = _mm512_maskz_alignr_epi32(__mmask16{0xFFFF}, four, flags, 1);
      if (++steps == kLane / 4) {
        StoreFlags(visible + flagsFrom, flags);
        flagsFrom += kLane;
        steps = 0;
      }
    }
    // The last steps' flags are the top 4 x `steps` bytes.
    alignas(kLane) std::uint8_t last[kLane];
    _mm512_store_si512(last, flags);
    for (std::size_t i = 0; i < 4 * steps; ++i) visible[flagsFrom + i] = last[kLane - 4 * steps + i] != 0;
    for (std::size_t r = 0; r < firstRecord; ++r) visible[r] = in[r * kRecord + kPose] != 0;
    for (std::size_t r = record; r < n; ++r) visible[r] = in[r * kRecord + kPose] != 0;
  }
  // Poses only: every store without the flags, and after the steps a last store they left.
  for (; p + kLane <= total && kRecord * record + c + 2 * kLane <= inTotal; p += kLane, record += 2) {
    const std::uint8_t* window = in + kRecord * record + c;
    _mm512_store_si512(poses + p,
                       _mm512_permutex2var_epi8(_mm512_loadu_si512(window), index, _mm512_loadu_si512(window + kLane)));
  }
  UnpackBytes(poses, in, p, total);
}

}  // namespace

QV_WIDE_RECORDS void PackSnapshotRecordsWide(std::uint8_t* __restrict out, const ObjectPose* __restrict poses,
                                             const bool* __restrict visible, std::size_t n) {
  const auto* from = reinterpret_cast<const std::uint8_t*>(poses);
  // The first aligned line starts `s` bytes into record `record`, at `at`; the records before it
  // go one by one (the first line writes the same bytes again).
  std::size_t at = static_cast<std::size_t>(-reinterpret_cast<std::uintptr_t>(out) & (kLane - 1));
  std::size_t record = at / kRecord, s = at % kRecord;
  // A line ends at most 96 bytes past its first record's start: with three records left from
  // there, its store and its loads stay inside the buffers.
  if (record + 3 > n) {
    PackSnapshotRecordsPortable(out, poses, visible, n);
    return;
  }
  PackSnapshotRecordsPortable(out, poses, visible, (at + kPose) / kRecord);
  do {
    // The line's pose bytes are the 64 from where its first record's pose bytes would sit if
    // the records before it had no flags; its two flags come as one 16-bit broadcast.
    std::uint16_t flags;
    std::memcpy(&flags, visible + record, sizeof flags);
    _mm512_store_si512(out + at, _mm512_permutex2var_epi8(_mm512_loadu_si512(from + at - record),
                                                          _mm512_load_si512(kLinePackTable.index[s].data()),
                                                          _mm512_set1_epi16(static_cast<short>(flags))));
    // 64 bytes on: 31 bytes further into the next record, or 2 bytes less far into the one after.
    at += kLane;
    const bool nextRecord = s < 2;
    record += nextRecord ? 1 : 2;
    s = nextRecord ? s + kRecord - 2 : s - 2;
  } while (record + 3 <= n);
  PackSnapshotRecordsPortable(out + kRecord * record, poses + record, visible + record, n - record);
}

QV_WIDE_RECORDS void UnpackSnapshotRecordsWide(const std::uint8_t* in, std::size_t n, ObjectPose* poses,
                                               bool* visible) {
  auto* to = reinterpret_cast<std::uint8_t*>(poses);
  const std::size_t total = n * kPose;
  const std::size_t p = std::min(total, static_cast<std::size_t>(-reinterpret_cast<std::uintptr_t>(to) & (kLane - 1)));
  if (!visible) {
    Unpack<false, false>(in, n, to, nullptr, p);
  } else if (p % kPose >= 2) {
    Unpack<true, true>(in, n, to, visible, p);
  } else {
    Unpack<true, false>(in, n, to, visible, p);
  }
}

}  // namespace qv::net::detail
