#pragma once
// The level's colour-grading table as an image file holds it: an 8-bit strip of N square tiles,
// N * N pixels wide and N high. Tile b (columns b * N .. b * N + N - 1) is blue slice b; within it
// column r is red index r and row g is green index g. Both renderers turn it into an N x N x N
// volume that tone mapping looks display colours up in. No GL here: any thread.
#include <cstdint>
#include <vector>

namespace qv {

/// Table sizes accepted: below 2 entries a channel has no range, above 256 an 8-bit image has
/// more entries than values (and the volume would pass 64 MiB).
inline constexpr int kMinColorLutSide = 2;
inline constexpr int kMaxColorLutSide = 256;

/// The table's side N of a strip of this size (its height), when the width is N * N and N is in
/// kMinColorLutSide..kMaxColorLutSide; 0 otherwise.
int ColorLutSide(int width, int height);

/// The side a warning asks for when a strip of this height is refused: the height within the
/// accepted range, 0 for an image that could not be read (height 0).
int ColorLutExpectedSide(int height);

/// N^3 RGBA texels (4 bytes each), red fastest, then green, then blue: texel (r, g, b) is pixel
/// (b * N + r, g) of the strip, whose rows of N * N RGBA pixels start at the top.
std::vector<uint8_t> ColorLutVolume(const uint8_t* strip, int side);

}  // namespace qv
