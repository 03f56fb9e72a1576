// The occlusion raster's triangle loop in sixteen AVX-512 lanes. Only the functions marked
// QV_WIDE use the wider instructions, and they are called only where the processor has them.
// Every lane does the operations of the four-lane path (OcclusionBuffer::FillFour) in the same
// order; nothing is fused (this file is built without floating-point contraction), so the depths
// are the same to the bit.
#include <algorithm>
#include <cfloat>
#include <cstring>

#include "app/core/Simd.h"
#include "render/frame/OccluderChunks.h"
#include "render/frame/OcclusionBuffer.h"
#include "render/frame/OcclusionRaster.h"

namespace qv {
namespace {

using simd::Floats16;
using simd::Floats4;
using simd::Floats8;
using simd::Ints16;
using simd::Ints4;
using simd::Mask16;

constexpr int kWidth = OcclusionBuffer::kWidth;
constexpr int kHeight = OcclusionBuffer::kHeight;
// Windows up to this many columns and rows are tested in the lanes; bigger ones go one by one.
constexpr int kLaneWindow = 4;
constexpr int kTilesAcross = kWidth >> kOcclusionTileShift;
// A group whose pixel ranges span more tiles is set up without looking.
constexpr int kMostTilesLookedUp = 16;

// Picks vertex k's index of sixteen triangles out of their 48 indices (three vectors a, b, c).
struct Corner {
  Ints16 fromAb, fromC;  // positions in a:b, and in c for the lanes in `useC`
  Mask16 useC = 0;
};

QV_WIDE inline Corner MakeCorner(int k) {
  alignas(64) int32_t fromAb[16], fromC[16];
  Corner corner;
  for (int t = 0; t < 16; ++t) {
    const int i = 3 * t + k;
    fromAb[t] = i < 32 ? i : 0;
    fromC[t] = i < 32 ? 0 : i - 32;
    if (i >= 32) corner.useC = static_cast<Mask16>(corner.useC | (1u << t));
  }
  corner.fromAb = Ints16::LoadAligned(fromAb);
  corner.fromC = Ints16::LoadAligned(fromC);
  return corner;
}

QV_WIDE inline Ints16 Pick(const Corner& corner, Ints16 a, Ints16 b, Ints16 c) {
  return c.AtIn(corner.useC, corner.fromC, a.Picked(corner.fromAb, b));
}

// Up to 16 of the `words` 32-bit words from `from` on; masked lanes read nothing.
QV_WIDE inline Ints16 LoadWords(const uint32_t* words, size_t count, size_t from) {
  const size_t have = count > from ? std::min<size_t>(16, count - from) : 0;
  return Ints16::LoadLanes(simd::FirstLanes(static_cast<uint32_t>(have)), words + from);
}

// The vec4s of triangles t, t + 4, t + 8 and t + 12 of a group (`tri` their first index plus
// the corner), in the four 128-bit lanes. Paired in 256-bit halves first: where the processor
// runs 512-bit operations as two halves, a 256-bit insert costs half a 512-bit one.
QV_WIDE inline Floats16 LoadRow(const glm::vec4* projected, const uint32_t* tri, int t) {
  const auto at = [&](int u) { return Floats4::Load(&projected[tri[3 * u]].x); };
  return Floats16::OfHalves(Floats8::OfHalves(at(t), at(t + 4)), Floats8::OfHalves(at(t + 8), at(t + 12)));
}

// x, y and z of vertex k of the sixteen triangles of a group whose indices are all in range
// (`tri` its 48 indices): sixteen vec4 loads and a transpose within each 128-bit lane, cheaper
// than gathers. The indices are read from memory as they are: taken out of the vector that
// tested them, each cost a transfer out of the vector registers, and those transfers weighed
// more than the loads. Lane 4i + j is triangle 4i + j. Always inlined: left out of line (three
// calls a group), it handed its nine vectors back through memory.
[[gnu::always_inline]] QV_WIDE inline void LoadCorner(const glm::vec4* projected, const uint32_t* tri, int k,
                                                      Floats16& x, Floats16& y, Floats16& z) {
  // Row by row, written out: as a loop the compiler kept the rows on the stack.
  const Floats16 r0 = LoadRow(projected, tri + k, 0), r1 = LoadRow(projected, tri + k, 1);
  const Floats16 r2 = LoadRow(projected, tri + k, 2), r3 = LoadRow(projected, tri + k, 3);
  const Floats16 xy01 = r0.InterleavedLows(r1), zw01 = r0.InterleavedHighs(r1);
  const Floats16 xy23 = r2.InterleavedLows(r3), zw23 = r2.InterleavedHighs(r3);
  x = xy01.QuarterLanes<0, 1, 0, 1>(xy23);
  y = xy01.QuarterLanes<2, 3, 2, 3>(xy23);
  z = zw01.QuarterLanes<0, 1, 0, 1>(zw23);
}

// Bit 4 i set where bits 4 i to 4 i + 3 of `bits` all are (the four lanes of vertex i).
inline unsigned AllOfEachVertex(unsigned bits) { return bits & (bits >> 1) & (bits >> 2) & (bits >> 3) & 0x1111u; }

// Bits 0, 4, 8 and 12 to the lowest bits of bytes 0 to 3.
inline uint32_t SpreadToBytes(unsigned bits) {
  return (bits & 1u) | ((bits >> 4) & 1u) << 8 | ((bits >> 8) & 1u) << 16 | ((bits >> 12) & 1u) << 24;
}

}  // namespace

QV_WIDE void ClearDepthSixteen(float* depth) {
  static_assert(kWidth * kHeight % 16 == 0);
  const Floats16 far = Floats16::All(1.0f);
  for (int i = 0; i < kWidth * kHeight; i += 16) far.Store(depth + i);
}

QV_WIDE void ProjectVerticesSixteen(const unsigned char* positions, size_t stride,
                                    const std::pair<size_t, size_t>* runs, size_t runCount, const float* matrix,
                                    glm::vec4* projected, uint8_t* state, size_t* wideEnds, float (&low)[4],
                                    float (&high)[4], bool& anyBehind) {
  const Floats16 column0 = Floats16::EveryQuarter(Floats4::Load(matrix + 0));
  const Floats16 column1 = Floats16::EveryQuarter(Floats4::Load(matrix + 4));
  const Floats16 column2 = Floats16::EveryQuarter(Floats4::Load(matrix + 8));
  const Floats16 column3 = Floats16::EveryQuarter(Floats4::Load(matrix + 12));
  const Floats16 half = Floats16::All(0.5f), zero = Floats16::Zero();
  const Floats16 size = Floats16::EveryQuarter(Floats4::Of(float(kWidth), float(kHeight), 1.0f, 1.0f));
  const Floats16 limit = Floats16::EveryQuarter(
      Floats4::Of(OcclusionBuffer::kMaxPixelCoordinate, OcclusionBuffer::kMaxPixelCoordinate, FLT_MAX, FLT_MAX));
  const Floats16 nearW = Floats16::All(OcclusionBuffer::kNearW);
  const Floats16 notANumber = Floats16::All(__builtin_nanf(""));
  Floats16 lowest = Floats16::All(FLT_MAX), highest = Floats16::All(-FLT_MAX);
  bool behind = false;
  // The runs in one call: a mesh partly hidden leaves a run of vertices a row of it, and the
  // constants and bounds of every call cost about as much as a block.
  if (stride == 3 * sizeof(float)) {
    // Packed positions, sixteen at a time with a component in each vector: three divisions for
    // sixteen vertices instead of four, and no per-vertex bit work. The same operations on each
    // component as below; written back as x, y, z and 1 per vertex.
    const Corner pickX = MakeCorner(0), pickY = MakeCorner(1), pickZ = MakeCorner(2);
    const Floats16 m[4][4] = {
        {Floats16::All(matrix[0]), Floats16::All(matrix[1]), Floats16::All(matrix[2]), Floats16::All(matrix[3])},
        {Floats16::All(matrix[4]), Floats16::All(matrix[5]), Floats16::All(matrix[6]), Floats16::All(matrix[7])},
        {Floats16::All(matrix[8]), Floats16::All(matrix[9]), Floats16::All(matrix[10]), Floats16::All(matrix[11])},
        {Floats16::All(matrix[12]), Floats16::All(matrix[13]), Floats16::All(matrix[14]), Floats16::All(matrix[15])}};
    const Floats16 width = Floats16::All(float(kWidth)), height = Floats16::All(float(kHeight));
    const Floats16 pixelLimit = Floats16::All(OcclusionBuffer::kMaxPixelCoordinate), largest = Floats16::All(FLT_MAX);
    const Ints16 inFrontState = Ints16::All(kVertexInFront), behindState = Ints16::All(kVertexBehind);
    const Ints16 unusableState = Ints16::All(kVertexUnusable);
    // Bounds of x and y only: the raster reads no others (whether the mesh lies beside the
    // buffer, and which tiles to tighten), and each kept bound costs two masked steps a block.
    Floats16 lowX = lowest, lowY = lowest, highX = highest, highY = highest;
    const auto* floats = reinterpret_cast<const float*>(positions);
    for (size_t r = 0; r < runCount; ++r) {
      size_t v = runs[r].first;
      for (; v + 16 <= runs[r].second; v += 16) {
        const Ints16 a = Floats16::Load(floats + 3 * v).Bits();
        const Ints16 b = Floats16::Load(floats + 3 * v + 16).Bits();
        const Ints16 c = Floats16::Load(floats + 3 * v + 32).Bits();
        const Floats16 px = Pick(pickX, a, b, c).AsFloats(), py = Pick(pickY, a, b, c).AsFloats();
        const Floats16 pz = Pick(pickZ, a, b, c).AsFloats();
        Floats16 clip[4];
        for (int k = 0; k < 4; ++k) clip[k] = m[0][k] * px + m[1][k] * py + m[2][k] * pz + m[3][k];
        const Floats16 w = clip[3];
        Floats16 x = ((clip[0] / w) * half + half) * width;
        const Floats16 y = ((clip[1] / w) * half + half) * height;
        const Floats16 z = (clip[2] / w) * half + half;  // times 1
        const Mask16 inFront = w.Greater(nearW);
        // In front, w / w is 1: the fourth component is always within its limit.
        const Mask16 withinLimit = z.Abs().AtMostIn(y.Abs().AtMostIn(x.Abs().AtMost(pixelLimit), pixelLimit), largest);
        // With w finite and in front, a clip x, y or z that is infinite or NaN makes its window
        // coordinate so too, which the limits leave out: only w's own test is needed for the usable
        // vertices. All four are tested where some vertex is not usable (to tell behind from unusable).
        const Mask16 usable = (w - w).EqualIn(inFront & withinLimit, zero);
        // Nearly every block is usable throughout: its states are sixteen zero bytes, stored without
        // building them (two blends and a narrowing, each of sixteen lanes).
        static_assert(kVertexInFront == 0, "a block all in front stores zero states");
        if (usable != 0xffff) {
          Mask16 finite = 0xffff;
          for (int k = 0; k < 4; ++k) finite = (clip[k] - clip[k]).EqualIn(finite, zero);
          const Mask16 behindHere = finite & static_cast<Mask16>(~inFront);
          const Ints16 states = simd::Where(usable, inFrontState, simd::Where(behindHere, behindState, unusableState));
          states.LowBytes().Store(state + v);
          behind |= behindHere != 0;
        } else {
          Ints4::Zero().Store(state + v);
        }
        x = simd::Where(usable, x, notANumber);
        lowX = lowX.MinIn(usable, x);
        lowY = lowY.MinIn(usable, y);
        highX = highX.MaxIn(usable, x);
        highY = highY.MaxIn(usable, y);
        // Back to x, y, z per vertex (w is never read; it takes z too): four vertices a vector.
        // y and z of each half of the vertices go side by side first, by whole 128-bit blocks
        // (cheaper than any permute), so that each vector of four vertices is then one permute of x
        // and those: six shuffles a block instead of eight.
        const Floats16 yzFirst = y.Quarters<0, 1, 0, 1>(z);
        const Floats16 yzSecond = y.Quarters<2, 3, 2, 3>(z);
        float* out = &projected[v].x;
        for (int quarter = 0; quarter < 4; ++quarter) {
          // Vertex a + j is lane a + j of x, and lane 16 + (a + j) % 8 (y) and 24 + (a + j) % 8 (z)
          // of the pair.
          const int a = 4 * quarter, s = 16 + a % 8;
          const Ints16 from = Ints16::Of(a, s, s + 8, s + 8, a + 1, s + 1, s + 9, s + 9, a + 2, s + 2, s + 10, s + 10,
                                         a + 3, s + 3, s + 11, s + 11);
          x.Picked(from, quarter < 2 ? yzFirst : yzSecond).Store(out + 16 * quarter);
        }
      }
      wideEnds[r] = v;
    }
    low[0] = std::min(low[0], lowX.Least());
    low[1] = std::min(low[1], lowY.Least());
    high[0] = std::max(high[0], highX.Greatest());
    high[1] = std::max(high[1], highY.Greatest());
  }
  // A position's three floats are read as four: the fourth lies within the next vertex's
  // (strides of at least 4 bytes), so the last vertex is left to the caller.
  for (size_t r = 0; r < runCount; ++r) {
    size_t& v = wideEnds[r];
    if (stride != 3 * sizeof(float)) v = runs[r].first;
    if (stride < sizeof(float)) continue;
    for (; v + 4 < runs[r].second; v += 4) {
      const unsigned char* at = positions + v * stride;
      const auto position = [&](size_t k) { return Floats4::Load(reinterpret_cast<const float*>(at + k * stride)); };
      const Floats16 p = Floats16::OfFirstQuarter(position(0))
                             .WithQuarter<1>(position(1))
                             .WithQuarter<2>(position(2))
                             .WithQuarter<3>(position(3));
      const Floats16 c = column0 * p.WithinQuarters<0, 0, 0, 0>() + column1 * p.WithinQuarters<1, 1, 1, 1>() +
                         column2 * p.WithinQuarters<2, 2, 2, 2>() + column3;
      const Floats16 w = c.WithinQuarters<3, 3, 3, 3>();
      Floats16 window = ((c / w) * half + half) * size;
      // Per vertex: four bits of each test, reduced to bit 4 i of vertex i.
      const unsigned finite = AllOfEachVertex((c - c).Equal(zero));
      const unsigned inFront = w.Greater(nearW) & 0x1111u;
      const unsigned withinLimit = AllOfEachVertex(window.Abs().AtMost(limit));
      const unsigned usable = finite & inFront & withinLimit, behindHere = finite & ~inFront & 0x1111u;
      // The states as bytes (little-endian): 2 less 2 for in front, less 1 for behind.
      static_assert(kVertexInFront == 0 && kVertexBehind == 1 && kVertexUnusable == 2);
      const uint32_t states = 0x02020202u - 2u * SpreadToBytes(usable) - SpreadToBytes(behindHere);
      std::memcpy(state + v, &states, sizeof(states));
      behind |= behindHere != 0;
      const unsigned notX = ~usable & 0x1111u;
      window = simd::Where(static_cast<Mask16>(notX), notANumber, window);
      window.Store(&projected[v].x);
      const Mask16 used = static_cast<Mask16>(usable * 0xfu);
      lowest = lowest.MinIn(used, window);
      highest = highest.MaxIn(used, window);
    }
  }
  alignas(64) float lows[16], highs[16];
  lowest.StoreAligned(lows);
  highest.StoreAligned(highs);
  for (int i = 0; i < 16; ++i) {
    low[i % 4] = std::min(low[i % 4], lows[i]);
    high[i % 4] = std::max(high[i % 4], highs[i]);
  }
  anyBehind |= behind;
}

namespace {

// The depths a group's pixel steps pass, queued and written together: written one by one right
// away, the varying number of lanes a step passes left a branch the processor mostly guessed
// wrong, and each wrong guess also stalled the set-up of the next group. Every depth written is
// at least +0 (never -0), so the nearest wins whatever the order of the writes.
struct PendingWrites {
  // Room for a whole group (sixteen lanes of up to kLaneWindow x kLaneWindow pixels) past the
  // point where the queue is emptied.
  static constexpr unsigned kGroupMost = 16 * kLaneWindow * kLaneWindow;
  static constexpr unsigned kCapacity = 4 * kGroupMost;
  unsigned count = 0;
  alignas(64) int32_t pixel[kCapacity + 16];  // a step stores all sixteen lanes
  alignas(64) float depth[kCapacity + 16];

  void WriteTo(float* buffer) {
    // Unrolled: each write is only a few instructions, and the loop's own count and test took a
    // noticeable share of them.
#pragma GCC unroll 4
    for (unsigned i = 0; i < count; ++i) {
      float* stored = buffer + pixel[i];
      // Kept unless the new one is nearer (minss gives its second operand unless the first is
      // less), without a branch.
      simd::MinOfFirst(Floats4::LoadOne(depth + i), Floats4::LoadOne(stored)).StoreOne(stored);
    }
    count = 0;
  }
};

// A group of sixteen triangles set up for its pixel steps: the corners, the area, and each
// lane's window of pixel centres (its first pixel, and one less than its columns and rows). Only
// the lanes in `lanes` step.
struct SteppedGroup {
  Floats16 x0, y0, z0, x1, y1, z1, x2, y2, z2, area;
  Ints16 firstPixel, columns, rows;
  Mask16 lanes = 0;
};

// Sets up the live lanes of sixteen triangles wholly in front of the camera plane (`corner`: x0,
// y0, z0, x1, y1, z1, x2, y2, z2; lane i is triangle first + i) for the pixel steps of those whose
// pixel windows the lanes take; appends the numbers of the others that may draw something
// (slivers, big windows) to `deferred`.
QV_WIDE inline void SetUp(SteppedGroup& group, const Floats16 (&corner)[9], size_t first, Mask16 live,
                          std::vector<size_t>& deferred) {
  const Floats16 zero = Floats16::Zero(), half = Floats16::All(0.5f);
  const Floats16 lastColumnCentre = Floats16::All(float(kWidth - 1)), lastRowCentre = Floats16::All(float(kHeight - 1));
  const Ints16 widest = Ints16::All(kLaneWindow - 1);
  const Floats16 x0 = corner[0], y0 = corner[1], z0 = corner[2], x1 = corner[3], y1 = corner[4], z1 = corner[5];
  const Floats16 x2 = corner[6], y2 = corner[7], z2 = corner[8];
  // Fill's area, as the caller computed it (same operations, same bits).
  const Floats16 area = (y2 - y0) * (x1 - x0) - (x2 - x0) * (y1 - y0);
  const Floats16 absArea = area.Abs();
  const Floats16 lowX = Min(Min(x0, x1), x2), highX = Max(Max(x0, x1), x2);
  const Floats16 lowY = Min(Min(y0, y1), y2), highY = Max(Max(y0, y1), y2);
  // The window of pixel centres that can pass the per-pixel test: the bounds widened by
  // `reach` (the bound is derived in OcclusionBuffer::FillFour; the reciprocal here is closer).
  const Floats16 side = Max(highX - lowX, highY - lowY);
  const Floats16 r = side + Floats16::All(1.5f);
  const Floats16 s = r * r;
  const Floats16 reach =
      s * side * Floats16::All(400.0f * 0x1p-24f) * absArea.RoughReciprocal() + Floats16::All(0x1p-8f);
  const Mask16 narrow = reach.LessIn(absArea.AtLeast(s * Floats16::All(128.0f * 0x1p-24f)), half);
  const Ints16 xs = Max(lowX - reach - half, zero).RoundedUp();
  const Ints16 xe = Min(highX + reach - half, lastColumnCentre).RoundedDown();
  const Ints16 ys = Max(lowY - reach - half, zero).RoundedUp();
  const Ints16 ye = Min(highY + reach - half, lastRowCentre).RoundedDown();
  const Ints16 columns = xe - xs, rows = ye - ys;  // one less than the counts
  // Both tests read `columns | rows`. A live lane's corners lie within kMaxPixelCoordinate, so
  // the window ends do too (a wide reach only clamps them) and their differences do not overflow:
  // a negative column or row count is a negative `or`, no pixel centre in the window (also
  // triangles beside the buffer), nothing to fill. Otherwise both lie in [0, 255] after the
  // clamps, and the `or` exceeds the widest exactly where one of them does (the widest is
  // 2^k - 1); for empty lanes `small` is not read.
  static_assert(2.0f * OcclusionBuffer::kMaxPixelCoordinate + 2.0f < 0x1p31f, "window ends far from overflow");
  static_assert((kLaneWindow & (kLaneWindow - 1)) == 0, "the widest window is all ones");
  const Ints16 extent = columns | rows;
  const Mask16 empty = extent.Less(Ints16::Zero());
  const Mask16 small = static_cast<Mask16>(narrow & ~extent.Greater(widest));
  const Mask16 lanes = static_cast<Mask16>(live & small & ~empty);
  const Mask16 oneByOne = static_cast<Mask16>(live & ~(narrow & empty) & ~lanes);
  for (unsigned bits = oneByOne; bits != 0; bits &= bits - 1) deferred.push_back(first + size_t(__builtin_ctz(bits)));
  static_assert(kWidth == 256, "rows are 2^8 pixels apart");
  const Ints16 firstPixel = (ys << 8) + xs;
  group = {x0, y0, z0, x1, y1, z1, x2, y2, z2, area, firstPixel, columns, rows, lanes};
}

// One pixel step of a group set up by SetUp: the pixel `offset` past each lane's first, whose
// centre is cx and y0 - dy0 (y1 - dy1, y2 - dy2), in the lanes of `mask`; the depths it passes
// go to `writes`. `areaSign` holds the sign bit of each lane's area.
[[gnu::always_inline]] QV_WIDE inline void StepPixel(PendingWrites& writes, const SteppedGroup& group, Ints16 areaSign,
                                                     Mask16 mask, Floats16 cx, Floats16 dy0, Floats16 dy1, Floats16 dy2,
                                                     int offset) {
  const Floats16 zero = Floats16::Zero(), one = Floats16::All(1.0f);
  const Floats16 dx0 = group.x0 - cx, dx1 = group.x1 - cx, dx2 = group.x2 - cx;
  // The per-pixel rule (PixelRule), its exact sign test first.
  const Floats16 e0 = dx1 * dy2 - dx2 * dy1;
  const Floats16 e1 = dx2 * dy0 - dx0 * dy2;
  mask = (e0.Bits() ^ areaSign).AsFloats().AtLeastIn(mask, zero);
  mask = (e1.Bits() ^ areaSign).AsFloats().AtLeastIn(mask, zero);
  // The rule's tests of w0 and w1 pass wherever the sign tests did (each a quotient of finite
  // numbers of the same sign, or of zero, by a nonzero area), so only w2's is left. No exits on
  // the masks: nearly every step has lanes that pass, and each exit cost more than the divisions
  // or the empty queue stores it saved the few others.
  const Floats16 w0 = e0 / group.area, w1 = e1 / group.area;
  const Floats16 w2 = one - w0 - w1;
  mask = w2.AtLeastIn(mask, zero);
  const Floats16 d = w0 * group.z0 + w1 * group.z1 + w2 * group.z2;
  mask = d.AtLeastIn(mask, zero);
  // Lanes may hit the same pixel, so the nearest-wins writes are queued and go one by one later
  // (see PendingWrites).
  const Ints16 pixel = group.firstPixel + Ints16::All(offset);
  pixel.Compressed(mask).Store(writes.pixel + writes.count);
  d.Compressed(mask).Store(writes.depth + writes.count);
  writes.count += unsigned(__builtin_popcount(mask));
}

// The pixel steps of a group set up by SetUp: the depths they pass go to `writes`, which are
// written to `depth` first where they might not have room for the group's.
[[gnu::always_inline]] QV_WIDE inline void Step(PendingWrites& writes, const SteppedGroup& group, float* depth) {
  if (group.lanes == 0) return;
  if (writes.count > PendingWrites::kCapacity - PendingWrites::kGroupMost) writes.WriteTo(depth);
  const Floats16 y0 = group.y0, y1 = group.y1, y2 = group.y2;
  const Ints16 firstPixel = group.firstPixel, columns = group.columns, rows = group.rows;
  // The first centres come from the first pixel: carried from one group to the next, every
  // vector more was one more the compiler kept on the stack.
  const Floats16 half = Floats16::All(0.5f), one = Floats16::All(1.0f);
  const Floats16 firstCentreX = (firstPixel & Ints16::All(kWidth - 1)).Converted() + half;
  const Floats16 firstCentreY = (firstPixel >> 8).Converted() + half;
  const Mask16 lanes = group.lanes;
  const Ints16 areaSign = group.area.Bits() & Ints16::All(INT32_MIN);
  // Nearly every group's windows are at most two columns by two rows. Those groups take their
  // steps written out, each behind one test of the lanes it has: the loops below test for a
  // step more at the end of each row and after the last, and those exits, which vary from group
  // to group, the processor often guessed wrong.
  if ((columns | rows).SharedBitsIn(lanes, Ints16::All(~1)) == 0) {
    const Mask16 wide = columns.SharedBitsIn(lanes, columns);
    const Mask16 tall = rows.SharedBitsIn(lanes, rows);
    const Floats16 dy0 = y0 - firstCentreY, dy1 = y1 - firstCentreY;
    const Floats16 dy2 = y2 - firstCentreY;
    const Floats16 secondCentreX = firstCentreX + one;
    StepPixel(writes, group, areaSign, lanes, firstCentreX, dy0, dy1, dy2, 0);
    if (wide != 0) StepPixel(writes, group, areaSign, wide, secondCentreX, dy0, dy1, dy2, 1);
    if (tall != 0) {
      const Floats16 secondCentreY = firstCentreY + one;
      const Floats16 ey0 = y0 - secondCentreY, ey1 = y1 - secondCentreY;
      const Floats16 ey2 = y2 - secondCentreY;
      StepPixel(writes, group, areaSign, tall, firstCentreX, ey0, ey1, ey2, kWidth);
      const Mask16 square = static_cast<Mask16>(wide & tall);
      if (square != 0) StepPixel(writes, group, areaSign, square, secondCentreX, ey0, ey1, ey2, kWidth + 1);
    }
    return;
  }
  // A lane's window ends at the first row (column) it does not reach, so the steps end at the
  // first row (column) no lane reaches: no need to find the lanes' greatest first, which took two
  // reductions a group, most of which step only one pixel.
  for (int row = 0;; ++row) {
    const Mask16 rowLive = rows.AtLeastIn(lanes, Ints16::All(row));
    if (rowLive == 0) break;
    const Floats16 cy = firstCentreY + Floats16::All(float(row));
    const Floats16 dy0 = y0 - cy, dy1 = y1 - cy, dy2 = y2 - cy;
    for (int column = 0;; ++column) {
      const Mask16 mask = columns.AtLeastIn(rowLive, Ints16::All(column));
      if (mask == 0) break;
      const Floats16 cx = firstCentreX + Floats16::All(float(column));
      StepPixel(writes, group, areaSign, mask, cx, dy0, dy1, dy2, row * kWidth + column);
    }
  }
}

// True when the live triangles of a group cannot change the buffer: every depth the fill could
// write into their pixel ranges is at least their nearest vertex depth a little lowered (and
// below 0 nothing is written), and a pixel is written only below its stored depth, so triangles
// whose ranges lie in tiles whose farthest depth is no farther write nothing.
QV_WIDE inline bool Hidden(const float* tileFar, const Floats16 (&corner)[9], Mask16 live) {
  const float lowX = Min(Min(corner[0], corner[3]), corner[6]).LeastIn(live);
  const float highX = Max(Max(corner[0], corner[3]), corner[6]).GreatestIn(live);
  const float lowY = Min(Min(corner[1], corner[4]), corner[7]).LeastIn(live);
  const float highY = Max(Max(corner[1], corner[4]), corner[7]).GreatestIn(live);
  const float nearest = std::max(0.0f, Min(Min(corner[2], corner[5]), corner[8]).LeastIn(live) * kBelowNearestDepth);
  // Fill's pixel range (floor of the low bounds to ceil of the high ones, clamped to the buffer),
  // in tiles. Live lanes have finite bounds (their area is finite).
  const int tx0 = int(std::floor(std::clamp(lowX, 0.0f, float(kWidth - 1)))) >> kOcclusionTileShift;
  const int tx1 = int(std::ceil(std::clamp(highX, 0.0f, float(kWidth - 1)))) >> kOcclusionTileShift;
  const int ty0 = int(std::floor(std::clamp(lowY, 0.0f, float(kHeight - 1)))) >> kOcclusionTileShift;
  const int ty1 = int(std::ceil(std::clamp(highY, 0.0f, float(kHeight - 1)))) >> kOcclusionTileShift;
  // Big groups are not worth the look-up.
  if ((tx1 - tx0 + 1) * (ty1 - ty0 + 1) > kMostTilesLookedUp) return false;
  for (int ty = ty0; ty <= ty1; ++ty) {
    for (int tx = tx0; tx <= tx1; ++tx) {
      if (!(nearest >= tileFar[ty * kTilesAcross + tx])) return false;
    }
  }
  return true;
}

}  // namespace

QV_WIDE void FillTrianglesSixteen(float* depth, const float* tileFar, const glm::vec4* projected, size_t vertexCount,
                                  const uint32_t* indices, size_t triangleCount, std::vector<size_t>& deferred) {
  const float* const base = &projected[0].x;
  const Ints16 count = Ints16::All(static_cast<int>(vertexCount));
  const Floats16 areaFloor = Floats16::All(1e-6f), areaCeiling = Floats16::All(FLT_MAX);
  PendingWrites writes;
  SteppedGroup stepped;

  for (size_t first = 0; first < triangleCount; first += 16) {
    const size_t n = std::min<size_t>(16, triangleCount - first);
    const Mask16 present = simd::FirstLanes(static_cast<uint32_t>(n));
    // The 3n indices, masked loads past the end (they read nothing there). Whole groups, nearly
    // all, take plain loads: the masks of the last vector were worked out at every group.
    const uint32_t* tri = indices + 3 * first;
    const bool whole = n == 16;
    const Ints16 a = whole ? Ints16::Load(tri) : LoadWords(tri, 3 * n, 0);
    const Ints16 b = whole ? Ints16::Load(tri + 16) : LoadWords(tri, 3 * n, 16);
    const Ints16 c = whole ? Ints16::Load(tri + 32) : LoadWords(tri, 3 * n, 32);
    // Unsigned: an index past the vertex count drops its triangle.
    const Mask16 allInRange = c.LessUnsignedIn(b.LessUnsignedIn(a.LessUnsigned(count), count), count);
    Mask16 inRange = 0xffff;
    Floats16 v[9];
    if (whole && allInRange == 0xffff) {
      // Nearly every group: its 48 indices tested where they lie, without picking out each
      // corner's (the loads read them from memory).
      LoadCorner(projected, tri, 0, v[0], v[1], v[2]);
      LoadCorner(projected, tri, 1, v[3], v[4], v[5]);
      LoadCorner(projected, tri, 2, v[6], v[7], v[8]);
    } else {
      // Built here, not once a call: the meshes come in runs of a few groups a call, and building
      // them for every call weighed as much as the loads of a group.
      const Corner corner0 = MakeCorner(0), corner1 = MakeCorner(1), corner2 = MakeCorner(2);
      const Ints16 i0 = Pick(corner0, a, b, c), i1 = Pick(corner1, a, b, c), i2 = Pick(corner2, a, b, c);
      inRange = static_cast<Mask16>(present & i0.LessUnsigned(count) & i1.LessUnsigned(count) & i2.LessUnsigned(count));
      // The last group, or one with indices past the end: gathers, which read only lanes in range.
      // Each vertex is a vec4: x at float 4 i.
      const Ints16 offsets[3] = {i0 << 2, i1 << 2, i2 << 2};
      for (int k = 0; k < 3; ++k) {
        for (int axis = 0; axis < 3; ++axis) {
          v[3 * k + axis] = Floats16::Gathered(inRange, offsets[k], base + axis);
        }
      }
    }
    // The previous group's steps come right after this one's loads, before its set-up: their
    // branches, which the processor often guesses wrong (the windows vary from group to group),
    // then depend only on work long done, and the loads, issued before them, are neither thrown
    // away with a wrong guess nor waited for after it.
    Step(writes, stepped, depth);
    const Floats16 x0 = v[0], y0 = v[1], x1 = v[3], y1 = v[4], x2 = v[6], y2 = v[7];

    // Fill's area and its reject. A vertex not in front has x NaN, and so has the area: those
    // triangles go to the one-by-one path, which clips or skips them.
    const Floats16 area = (y2 - y0) * (x1 - x0) - (x2 - x0) * (y1 - y0);
    const Mask16 special = area.NaNsIn(inRange);
    for (unsigned bits = special; bits != 0; bits &= bits - 1) deferred.push_back(first + size_t(__builtin_ctz(bits)));
    const Floats16 absArea = area.Abs();
    const Mask16 live = absArea.AtMostIn(absArea.AtLeastIn(inRange, areaFloor), areaCeiling);
    // No lanes to step where nothing is live or the group lies behind (also where no index was
    // in range: the gathers then read nothing); the previous group is stepped all the same.
    SteppedGroup next{};
    if (live != 0 && (tileFar == nullptr || !Hidden(tileFar, v, live))) SetUp(next, v, first, live, deferred);
    stepped = next;
  }
  Step(writes, stepped, depth);
  writes.WriteTo(depth);
}

namespace {

constexpr int kTileSide = 1 << kOcclusionTileShift;

// One row of pixels of four tiles side by side folded into their maxima, tile i in block i:
// the row's first four pixels of every tile, then its last four, so that each block takes the
// four-lane path's maxima in its order (the same bits whatever NaNs or signed zeros the depths
// hold). The pairs of tiles not in the masks are not read.
QV_WIDE inline Floats16 FoldTileRow(Floats16 farthest, const float* row, Mask16 firstPair, Mask16 secondPair) {
  static_assert(kTileSide == 8, "a tile's row is two 128-bit blocks");
  const Floats16 ab = Floats16::LoadLanes(firstPair, row), cd = Floats16::LoadLanes(secondPair, row + 16);
  farthest = Max(farthest, ab.Quarters<0, 2, 0, 2>(cd));
  return Max(farthest, ab.Quarters<1, 3, 1, 3>(cd));
}

// Each block's four maxima in the four-lane path's order, the first `tiles` blocks' results
// stored side by side.
QV_WIDE inline void StoreTileFar(float* tileFar, Floats16 farthest, int tiles) {
  farthest = Max(farthest, farthest.QuarterLanes<2, 3, 0, 1>(farthest));
  farthest = Max(farthest, farthest.QuarterLanes<1, 0, 3, 2>(farthest));
  farthest.Compressed(0x1111).StoreLanes(tileFar, simd::FirstLanes(static_cast<uint32_t>(tiles)));
}

}  // namespace

QV_WIDE void TightenTilesSixteen(const float* depth, float* tileFar, int tx0, int ty0, int tx1, int ty1) {
  // Two rows of tiles at a time (a last one alone is done twice): each tile's maxima are one
  // chain in a fixed order, and one row alone waited on each maximum before the next.
  for (int ty = ty0; ty <= ty1; ty += 2) {
    const int tyBelow = std::min(ty + 1, ty1);
    for (int tx = tx0; tx <= tx1; tx += 4) {
      // Four tiles side by side; past tx1 nothing is read.
      const int tiles = std::min(4, tx1 + 1 - tx);
      const Mask16 firstPair = tiles >= 2 ? 0xffff : 0x00ff;
      const Mask16 secondPair = tiles >= 4 ? 0xffff : tiles == 3 ? 0x00ff : 0;
      const float* above = depth + size_t(ty * kTileSide) * kWidth + size_t(tx * kTileSide);
      const float* below = depth + size_t(tyBelow * kTileSide) * kWidth + size_t(tx * kTileSide);
      Floats16 upper = Floats16::Zero(), lower = Floats16::Zero();
      for (int y = 0; y < kTileSide; ++y) {
        upper = FoldTileRow(upper, above + size_t(y) * kWidth, firstPair, secondPair);
        lower = FoldTileRow(lower, below + size_t(y) * kWidth, firstPair, secondPair);
      }
      StoreTileFar(tileFar + ty * kTilesAcross + tx, upper, tiles);
      StoreTileFar(tileFar + tyBelow * kTilesAcross + tx, lower, tiles);
    }
  }
}

namespace {

// The six floats of sixteen boxes side by side (box i's start at float 6 i), sixteen a vector.
struct BoxFloats {
  Floats16 p0, p1, p2, p3, p4, p5;
};

// The low and high corners of sixteen boxes, a component a vector.
struct BoxCorners {
  Floats16 lowX, lowY, lowZ, highX, highY, highZ;
};

// Component j (0 to 5: low x, y, z, high x, y, z) of the boxes: float 6 i + j of lane i lies in
// vector pair (6 i + j) / 32 at (6 i + j) % 32, which is all a two-vector permute reads of its
// index.
[[gnu::always_inline]] QV_WIDE inline Floats16 BoxComponent(const BoxFloats& all, int j) {
  const Ints16 index =
      Ints16::Of(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15) * Ints16::All(6) + Ints16::All(j);
  const Mask16 inSecond = index.AtLeast(Ints16::All(32));
  const Mask16 inThird = index.AtLeast(Ints16::All(64));
  const Floats16 v = simd::Where(inSecond, all.p2.Picked(index, all.p3), all.p0.Picked(index, all.p1));
  return simd::Where(inThird, all.p4.Picked(index, all.p5), v);
}

// The least and greatest computed clip coordinate k of the boxes: the corners the signs of the
// matrix entries pick (blended, not branched on), through the projection's own sums and products.
[[gnu::always_inline]] QV_WIDE inline void ClipRange(const BoxCorners& box, const float* matrix, int k, Floats16& least,
                                                     Floats16& most) {
  // All lanes where the low corner gives the least product.
  const auto lowFirst = [&](int j) { return static_cast<Mask16>(matrix[4 * j + k] >= 0.0f ? 0xffff : 0); };
  const Mask16 takeX = lowFirst(0), takeY = lowFirst(1), takeZ = lowFirst(2);
  const Floats16 c0 = Floats16::All(matrix[k]), c1 = Floats16::All(matrix[4 + k]);
  const Floats16 c2 = Floats16::All(matrix[8 + k]), c3 = Floats16::All(matrix[12 + k]);
  const Floats16 ax = simd::Where(takeX, box.lowX, box.highX), bx = simd::Where(takeX, box.highX, box.lowX);
  const Floats16 ay = simd::Where(takeY, box.lowY, box.highY), by = simd::Where(takeY, box.highY, box.lowY);
  const Floats16 az = simd::Where(takeZ, box.lowZ, box.highZ), bz = simd::Where(takeZ, box.highZ, box.lowZ);
  least = c0 * ax + c1 * ay + c2 * az + c3;
  most = c0 * bx + c1 * by + c2 * bz + c3;
}

// The window coordinate of a clip quotient, as the projection computes it.
QV_WIDE inline Floats16 Window(Floats16 quotient, float size) {
  const Floats16 half = Floats16::All(0.5f);
  return (quotient * half + half) * Floats16::All(size);
}

// The tile of a pixel coordinate clamped to [0, last], rounded down or up to a whole pixel first.
template <bool kUp>
QV_WIDE inline Ints16 TileOf(Floats16 v, Floats16 last) {
  const Floats16 clamped = Max(Min(v, last), Floats16::Zero());
  return (kUp ? clamped.RoundedUp() : clamped.RoundedDown()).SignedShiftedDown(kOcclusionTileShift);
}

// The chunk test of sixteen boxes, a component a vector; `present` the boxes to test.
[[gnu::always_inline]] QV_WIDE inline unsigned BoxCornersBehindTiles(const BoxCorners& box, Mask16 present,
                                                                     const float* matrix, const float* tileFar,
                                                                     unsigned* inFront) {
  const Floats16 zero = Floats16::Zero();
  Floats16 leastX, mostX, leastY, mostY, leastZ, mostZ, nearestW, farthestW;
  ClipRange(box, matrix, 0, leastX, mostX);
  ClipRange(box, matrix, 1, leastY, mostY);
  ClipRange(box, matrix, 2, leastZ, mostZ);
  ClipRange(box, matrix, 3, nearestW, farthestW);
  Mask16 usable = present;
  for (const Floats16 v : {leastX, mostX, leastY, mostY, leastZ, mostZ, nearestW, farthestW})
    usable = (v - v).EqualIn(usable, zero);
  usable = nearestW.GreaterIn(usable, Floats16::All(OcclusionBuffer::kNearW));
  if (inFront) *inFront = 0;
  if (usable == 0) return 0;
  const Floats16 lowX = Window(Min(leastX / nearestW, leastX / farthestW), float(kWidth));
  const Floats16 highX = Window(Max(mostX / nearestW, mostX / farthestW), float(kWidth));
  const Floats16 lowY = Window(Min(leastY / nearestW, leastY / farthestW), float(kHeight));
  const Floats16 highY = Window(Max(mostY / nearestW, mostY / farthestW), float(kHeight));
  const Floats16 lowZ = Window(Min(leastZ / nearestW, leastZ / farthestW), 1.0f);
  const Floats16 width = Floats16::All(float(kWidth)), height = Floats16::All(float(kHeight));
  const Floats16 minusOne = Floats16::All(-1.0f);
  // Wholly beside the buffer: Fill leaves every triangle.
  Mask16 onScreen = lowX.LessIn(usable, width);
  onScreen = highX.GreaterIn(onScreen, minusOne);
  onScreen = lowY.LessIn(onScreen, height);
  onScreen = highY.GreaterIn(onScreen, minusOne);
  unsigned hidden = usable & ~onScreen;
  if (onScreen == 0) return hidden;
  const Floats16 nearest = Max(lowZ * Floats16::All(kBelowNearestDepth), zero);
  // A box within one of these has window bounds within its bounds (every step of the bounds is
  // monotone), so the nearest depth its test takes is no farther than `farthest` below, and its
  // tiles are among these tiles. Where the rectangle lies inside the buffer and `farthest` is
  // nearer than every tile of it (or a tile is NaN), no box within can be beside the buffer or
  // behind all of its tiles.
  Mask16 front = 0;
  Floats16 farthest = zero;
  if (inFront) {
    const Floats16 highZ = Window(Max(mostZ / nearestW, mostZ / farthestW), 1.0f);
    farthest = Max(highZ * Floats16::All(kBelowNearestDepth), zero);
    front = lowX.GreaterIn(onScreen, minusOne);
    front = highX.LessIn(front, width);
    front = lowY.GreaterIn(front, minusOne);
    front = highY.LessIn(front, height);
  }
  const Floats16 lastX = Floats16::All(float(kWidth - 1)), lastY = Floats16::All(float(kHeight - 1));
  const Ints16 tx0 = TileOf<false>(lowX, lastX), tx1 = TileOf<true>(highX, lastX);
  const Ints16 ty0 = TileOf<false>(lowY, lastY), ty1 = TileOf<true>(highY, lastY);
  const Ints16 columns = tx1 - tx0, rows = ty1 - ty0;  // one less than the counts
  // Every tile of each rectangle, a tile of every box per step, while a box may still be behind
  // all of its tiles or in front of all of them. The steps of a row do not wait for one another's
  // loads (a box already decided loads the rest of its row all the same): waiting, each step took
  // a gather's whole latency. Rows wait for the row before.
  Mask16 behind = onScreen;
  const int lastColumn = columns.GreatestIn(behind);
  const int lastRow = rows.GreatestIn(behind);
  const Ints16 first = (ty0 << 5) + tx0;
  static_assert(kTilesAcross == 32, "tile rows are 2^5 tiles apart");
  for (int row = 0; row <= lastRow && (behind | front) != 0; ++row) {
    const Mask16 rowLive = rows.AtLeastIn(behind | front, Ints16::All(row));
    // Boxes with a tile of the row not behind them, and with one not in front of them.
    Mask16 notBehind = 0, notInFront = 0;
    for (int column = 0; column <= lastColumn; ++column) {
      const Mask16 live = columns.AtLeastIn(rowLive, Ints16::All(column));
      if (live == 0) break;
      const Ints16 index = first + Ints16::All(row * kTilesAcross + column);
      const Floats16 far = Floats16::Gathered(live, index, tileFar);
      notBehind |= nearest.NotAtLeastIn(live, far);
      notInFront |= farthest.AtLeastIn(live, far);
    }
    behind = static_cast<Mask16>(behind & ~notBehind);
    front = static_cast<Mask16>(front & ~notInFront);
  }
  if (inFront) *inFront = front;
  return hidden | behind;
}

}  // namespace

QV_WIDE unsigned BoxesBehindTilesSixteen(const OccluderBox* boxes, size_t count, const float* matrix,
                                         const float* tileFar, unsigned* inFront) {
  static_assert(sizeof(OccluderBox) == 6 * sizeof(float));
  // The boxes' floats (six a box) in six vectors, zero past the end, then each of the six components
  // picked out of them: six gathers of sixteen lanes cost far more than these loads and permutes.
  // Named vectors all through: kept in arrays, they went through the stack.
  const auto* floats = reinterpret_cast<const uint32_t*>(&boxes[0].low[0]);
  const size_t have = 6 * count;
  const BoxFloats all{LoadWords(floats, have, 0).AsFloats(),  LoadWords(floats, have, 16).AsFloats(),
                      LoadWords(floats, have, 32).AsFloats(), LoadWords(floats, have, 48).AsFloats(),
                      LoadWords(floats, have, 64).AsFloats(), LoadWords(floats, have, 80).AsFloats()};
  const BoxCorners box{BoxComponent(all, 0), BoxComponent(all, 1), BoxComponent(all, 2),
                       BoxComponent(all, 3), BoxComponent(all, 4), BoxComponent(all, 5)};
  return BoxCornersBehindTiles(box, simd::FirstLanes(static_cast<uint32_t>(count)), matrix, tileFar, inFront);
}

QV_WIDE unsigned BoxLanesBehindTilesSixteen(const float* lanes, size_t count, const float* matrix,
                                            const float* tileFar) {
  // Laid out as the lanes take them: no picking.
  const BoxCorners box{Floats16::Load(lanes),      Floats16::Load(lanes + 16), Floats16::Load(lanes + 32),
                       Floats16::Load(lanes + 48), Floats16::Load(lanes + 64), Floats16::Load(lanes + 80)};
  return BoxCornersBehindTiles(box, simd::FirstLanes(static_cast<uint32_t>(count)), matrix, tileFar, nullptr);
}

}  // namespace qv
