// The record copies with wide lanes, compiled for AVX-512 (with byte permutes) in this file
// alone and called only when the processor has it.
//
// Reading: a 33-byte record never lines up with a 64-byte store, so storing pose by pose splits
// about every other store across two cache lines, and the stores, not the memory, bound the
// copy. Here every pose store is a whole aligned 64 bytes, put together by one two-register byte
// permute from the 66 record bytes it needs; as the poses are 32 bytes, every store starts at the
// same place in a pose, so one pattern serves the whole run, moved on by 2 bytes a store. The
// record bytes come as consecutive 64-byte loads, each used by two stores: 32 stores take 33
// loads, where a 128-byte window a store took two, and the loads, most of them split across two
// lines, were then what bounded the read (1.5-1.8x a memcpy of the same bytes against 1.2-1.5x).
// The stores go two at a time, and the visible bytes of their four records come out of their
// three loads by two permutes and a blend as a 32-bit lane, which shifts in at the top of one
// register; sixteen such steps make 64 flags, stored at once. The few bytes before the first
// aligned store and after the last group go one by one, or a store at a time.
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

/// Stores a group makes, and the records and record bytes it covers.
constexpr std::size_t kGroupStores = 32;
constexpr std::size_t kGroupRecords = 2 * kGroupStores;
constexpr std::size_t kGroupBytes = kRecord * kGroupRecords;

template <bool kWithVisible>
QV_WIDE_RECORDS void Unpack(const std::uint8_t* in, std::size_t n, std::uint8_t* poses, bool* visible, std::size_t p) {
  const std::size_t total = n * kPose, inTotal = n * kRecord;
  UnpackBytes(poses, in, 0, p);
  // Every store starts `c` bytes into a pose, the same for all: one pattern for the loop.
  const std::size_t c = p % kPose;
  const std::size_t firstRecord = p / kPose;
  const __m512i index = _mm512_load_si512(kUnpackTable.index[c].data());
  // Byte k of each 32-bit lane points at the visible byte of the k-th of a step's four records:
  // the first two from the step's first load on, the last two from its second on.
  const std::size_t first = kPose - c, second = 2 * kRecord - 1 - c;
  const __m512i flagIndex =
      _mm512_set1_epi32(static_cast<int>(first | second << 8 | (first + 2) << 16 | (second + 2) << 24));
  std::size_t record = firstRecord;
  // Store k of a group takes the 66 record bytes 2k bytes into the group's k-th 64-byte load, so
  // loads k and k + 1 hold them and the pattern moves on by 2 a store; a load serves two stores.
  // After 32 stores the pattern has moved by 64: the next group starts afresh.
  for (; p + kGroupStores * kLane <= total && kRecord * record + c + kGroupBytes <= inTotal;
       p += kGroupStores * kLane, record += kGroupRecords) {
    const std::uint8_t* group = in + kRecord * record + c;
    __m512i at = index, flagAt = flagIndex, flags = _mm512_setzero_si512();
    __m512i low = _mm512_loadu_si512(group);
    for (std::size_t k = 0; k < kGroupStores; k += 2) {
      const __m512i middle = _mm512_loadu_si512(group + kLane * (k + 1));
      const __m512i high = _mm512_loadu_si512(group + kLane * (k + 2));
      _mm512_store_si512(poses + p + kLane * k, _mm512_permutex2var_epi8(low, at, middle));
      _mm512_store_si512(poses + p + kLane * (k + 1),
                         _mm512_permutex2var_epi8(middle, _mm512_add_epi8(at, _mm512_set1_epi8(2)), high));
      at = _mm512_add_epi8(at, _mm512_set1_epi8(4));
      if constexpr (kWithVisible) {
        const __m512i four =
            _mm512_mask_blend_epi8(__mmask64{0xCCCCCCCCCCCCCCCC}, _mm512_permutex2var_epi8(low, flagAt, middle),
                                   _mm512_permutex2var_epi8(middle, flagAt, high));
        flagAt = _mm512_add_epi8(flagAt, _mm512_set1_epi8(4));
        // Shifted in at the top: after the group's 16 steps the register holds its 64 flags in
        // order. The zero-masking form with every lane kept: GCC's plain form starts from an
        // undefined register and warns about it.
        flags = _mm512_maskz_alignr_epi32(__mmask16{0xFFFF}, four, flags, 1);
      }
      low = high;
    }
    if constexpr (kWithVisible) StoreFlags(visible + record, flags);
  }
  if constexpr (kWithVisible) {
    for (std::size_t r = 0; r < firstRecord; ++r) visible[r] = in[r * kRecord + kPose] != 0;
    for (std::size_t r = record; r < n; ++r) visible[r] = in[r * kRecord + kPose] != 0;
  }
  // The stores the groups left, one at a time.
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
  if (visible) {
    Unpack<true>(in, n, to, visible, p);
  } else {
    Unpack<false>(in, n, to, nullptr, p);
  }
}

}  // namespace qv::net::detail
