/*
 * Converts the raw bytes of glTF accessors to floats or unsigned integers, one element at a time.
 * The constructor resolves the data pointers, the stride and a sorted table of sparse overrides
 * once; each read then finds the element's bytes, locates its components and converts them. A
 * reader holds pointers into the document, so the document must outlive it and its accessors and
 * buffer bytes must stay in place. Build readers after LoadBuffers: one built earlier keeps
 * reading zeros.
 */
#include "scene/gltf/GltfAccessor.h"

#include <algorithm>
#include <cstring>

namespace qv::gltf {

namespace {

// Copies the bytes because p may not be aligned for T, which makes a pointer cast undefined
// behaviour.
template <typename T>
T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

float ToFloat(ComponentType type, bool normalized, const uint8_t* p) {
  switch (type) {
    case ComponentType::Float: return Load<float>(p);
    case ComponentType::Byte: {
      float v = Load<int8_t>(p);
      // The signed range has one extra negative value: -128 / 127 is about -1.008, so it is
      // clamped to -1.
      return normalized ? std::max(v / 127.0f, -1.0f) : v;
    }
    case ComponentType::UnsignedByte: {
      float v = Load<uint8_t>(p);
      return normalized ? v / 255.0f : v;
    }
    case ComponentType::Short: {
      float v = Load<int16_t>(p);
      return normalized ? std::max(v / 32767.0f, -1.0f) : v;
    }
    case ComponentType::UnsignedShort: {
      float v = Load<uint16_t>(p);
      return normalized ? v / 65535.0f : v;
    }
    case ComponentType::UnsignedInt: {
      // A float cannot hold every 32-bit integer, so the division is done in double and rounded
      // once at the end.
      double v = Load<uint32_t>(p);
      return static_cast<float>(normalized ? v / 4294967295.0 : v);
    }
  }
  return 0.0f;
}

uint32_t ToUInt(ComponentType type, const uint8_t* p) {
  switch (type) {
    // Clamping before the cast keeps -1 from turning into 4294967295.
    case ComponentType::Byte: return static_cast<uint32_t>(std::max<int>(Load<int8_t>(p), 0));
    case ComponentType::UnsignedByte: return Load<uint8_t>(p);
    case ComponentType::Short: return static_cast<uint32_t>(std::max<int>(Load<int16_t>(p), 0));
    case ComponentType::UnsignedShort: return Load<uint16_t>(p);
    case ComponentType::UnsignedInt: return Load<uint32_t>(p);
    case ComponentType::Float: return 0;
  }
  return 0;
}

// Gives 0 for types that are not matrices, which callers use as the test for column padding.
size_t MatrixRows(AccessorType type) {
  return type == AccessorType::Mat2 ? 2 : type == AccessorType::Mat3 ? 3 : type == AccessorType::Mat4 ? 4 : 0;
}

/// The loaded bytes of a buffer view from `offset` on, or null when its buffer is not loaded.
const uint8_t* ViewBytes(const Document& doc, int viewIndex, uint64_t offset) {
  const BufferView& view = doc.bufferViews[viewIndex];
  const Buffer& buffer = doc.buffers[view.buffer];
  // The sizes differ until the buffer is filled. The offsets below are not checked here; they rely
  // on the ranges verified by the parse.
  if (buffer.data.size() != buffer.byteLength || buffer.byteLength == 0) return nullptr;
  return buffer.data.data() + view.byteOffset + offset;
}

}  // namespace

AccessorReader::AccessorReader(const Document& doc, int accessor) {
  if (accessor < 0 || static_cast<size_t>(accessor) >= doc.accessors.size()) return;
  accessor_ = &doc.accessors[accessor];
  const Accessor& a = *accessor_;
  size_t size = ComponentSize(a.componentType);
  size_t rows = MatrixRows(a.type);
  // Matrix columns are padded to 4 bytes: a MAT3 of bytes has 3-byte columns stored as 4, so an
  // element takes 12 bytes, not 9.
  elementSize_ = rows ? ((rows * size + 3) & ~size_t{3}) * rows : ComponentCount(a.type) * size;
  if (a.bufferView != kNone && a.count > 0) {
    dense_ = ViewBytes(doc, a.bufferView, a.byteOffset);
    uint32_t viewStride = doc.bufferViews[a.bufferView].byteStride;
    stride_ = viewStride ? viewStride : elementSize_;
  }
  if (a.sparse && a.sparse->count > 0) {
    const AccessorSparse& s = *a.sparse;
    const uint8_t* indices = ViewBytes(doc, s.indicesBufferView, s.indicesByteOffset);
    sparseValues_ = ViewBytes(doc, s.valuesBufferView, s.valuesByteOffset);
    if (!indices || !sparseValues_) {
      // Indices and values are useful only together. With the table left empty, Element falls back
      // to the dense data.
      sparseValues_ = nullptr;
      return;
    }
    size_t indexSize = ComponentSize(s.indicesComponentType);
    sparseIndex_.reserve(s.count);
    for (uint64_t k = 0; k < s.count; ++k) {
      uint32_t element = ToUInt(s.indicesComponentType, indices + k * indexSize);
      // Stores k, not the table position, because dropped entries and sorting would otherwise
      // break the link to the values.
      if (element < a.count) sparseIndex_.emplace_back(element, static_cast<uint32_t>(k));
    }
    // Stable, so that of two values for one element the later one (by position) is found last.
    std::stable_sort(sparseIndex_.begin(), sparseIndex_.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
  }
}

const uint8_t* AccessorReader::Element(size_t i) const {
  if (!accessor_ || i >= accessor_->count) return nullptr;
  if (!sparseIndex_.empty()) {
    // Finds the first entry past i, so the one before it is the last candidate for i. With entries
    // (2,0), (5,1), (5,3), element 5 takes value 3, while element 4 lands on (2,0), does not match
    // and uses the dense data.
    auto it = std::upper_bound(sparseIndex_.begin(), sparseIndex_.end(), static_cast<uint32_t>(i),
                               [](uint32_t value, const auto& entry) { return value < entry.first; });
    if (it != sparseIndex_.begin() && (it - 1)->first == i) return sparseValues_ + (it - 1)->second * elementSize_;
  }
  return dense_ ? dense_ + i * stride_ : nullptr;
}

// Requires a non-null accessor_, which a non-null Element result guarantees. Component 4 of a byte
// MAT3 is column 1, row 1, at offset 1 * 4 + 1 = 5.
size_t AccessorReader::ComponentOffset(size_t c) const {
  size_t size = ComponentSize(accessor_->componentType);
  size_t rows = MatrixRows(accessor_->type);
  if (!rows) return c * size;
  size_t column = (rows * size + 3) & ~size_t{3};
  return (c / rows) * column + (c % rows) * size;
}

void AccessorReader::ReadFloat(size_t i, float* out, size_t n) const {
  const uint8_t* element = Element(i);
  // A null element counts as zero components, so the fill below clears all of out.
  size_t components = element ? std::min(n, Components()) : 0;
  for (size_t c = 0; c < components; ++c)
    out[c] = ToFloat(accessor_->componentType, accessor_->normalized, element + ComponentOffset(c));
  std::fill(out + components, out + n, 0.0f);
}

// Ignores the normalized flag: a normalised unsigned byte of 255 reads as 255, not 1.
void AccessorReader::ReadUInt(size_t i, uint32_t* out, size_t n) const {
  const uint8_t* element = Element(i);
  size_t components = element ? std::min(n, Components()) : 0;
  for (size_t c = 0; c < components; ++c) out[c] = ToUInt(accessor_->componentType, element + ComponentOffset(c));
  std::fill(out + components, out + n, 0u);
}

// Matrix padding is removed, so component c of element i is at i * components + c. If the buffers
// are not loaded, the result has its full size but holds zeros.
std::vector<float> UnpackFloats(const Document& doc, int accessor) {
  AccessorReader reader(doc, accessor);
  size_t components = reader.Components();
  std::vector<float> out(reader.Count() * components);
  for (size_t i = 0; i < reader.Count(); ++i) reader.ReadFloat(i, out.data() + i * components, components);
  return out;
}

}  // namespace qv::gltf
