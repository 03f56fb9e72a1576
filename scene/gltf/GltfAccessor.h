#pragma once
// Reading the elements of a glTF accessor. Normalised integers map to 0..1 (unsigned) or -1..1
// (signed); an accessor without a buffer view reads zeros; sparse values replace their
// elements. Every read stays inside the accessor's buffer view, which the parse checked; an
// element past the end, or any element while the buffers are not loaded, reads as zeros.
#include <cstdint>
#include <utility>
#include <vector>

#include "scene/gltf/Gltf.h"

namespace qv::gltf {

class AccessorReader {
 public:
  /// A reader of nothing: count 0.
  AccessorReader() = default;
  /// A reader of `doc.accessors[accessor]`; an index out of range gives the empty reader.
  AccessorReader(const Document& doc, int accessor);

  bool Valid() const { return accessor_ != nullptr; }
  size_t Count() const { return accessor_ ? accessor_->count : 0; }
  /// Components per element (16 for MAT4), 0 for the empty reader.
  size_t Components() const { return accessor_ ? ComponentCount(accessor_->type) : 0; }
  ComponentType Type() const { return accessor_ ? accessor_->componentType : ComponentType::Float; }
  /// True when the accessor carries sparse values.
  bool Sparse() const { return accessor_ && accessor_->sparse.has_value(); }

  /// Writes `n` floats of element `i`: its components, then zeros past the element's last one.
  void ReadFloat(size_t i, float* out, size_t n) const;
  /// Writes `n` integers of element `i` by their component type (negative values and float
  /// components give 0), then zeros past the element's last component.
  void ReadUInt(size_t i, uint32_t* out, size_t n) const;

 private:
  /// The bytes of element `i` (from the sparse values or the buffer view), or null for zeros.
  const uint8_t* Element(size_t i) const;
  /// Byte offset of component `c` inside an element (matrix columns are 4-byte aligned).
  size_t ComponentOffset(size_t c) const;

  const Accessor* accessor_ = nullptr;
  const uint8_t* dense_ = nullptr;  ///< element 0 in the loaded buffer, null without data
  size_t stride_ = 0;
  const uint8_t* sparseValues_ = nullptr;
  size_t elementSize_ = 0;
  /// (element index, position among the sparse values), sorted; the last duplicate wins.
  std::vector<std::pair<uint32_t, uint32_t>> sparseIndex_;
};

/// Every element of an accessor as floats, count x components values; empty for a bad index.
std::vector<float> UnpackFloats(const Document& doc, int accessor);

}  // namespace qv::gltf
