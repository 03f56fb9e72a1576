#pragma once
// The entity registry beneath Scene: entities are Entity identifiers, components are plain
// structs kept in one sparse set per component type.
//
// Orders are part of the contract, because many observable results depend on them (player
// start, script start order, network ids):
// - A fresh registry hands out indices 0, 1, 2, ...; a destroyed entity's index is reused first
//   by the next Create (most recently released first), with its version bumped.
// - Adding a component appends it to its type's packed array; removing one moves the last
//   element into the hole (swap and pop).
// - Views walk from the last packed element to the first (newest first). A view over several
//   types is led by the smallest pool (the first listed on a tie) and walks that pool.
// - Components live in pages of kComponentPageSize, so a reference stays valid while other
//   components of its type are added; removing a component may move the last one of its type.
//
// - A pool of a type with kTrackWrites notes which of its pages handed out a component for
//   writing (a non-const Get, TryGet, AtPosition or view access) and whether elements were
//   added, replaced by Emplace or removed, until its consumer forgets the notes. A write
//   through a reference kept from before the consumer last looked is not noted: take
//   references when writing.
// - Every pool has a change stamp (`Changes`) that any number of consumers may compare from one
//   frame to the next: it differs from every value read before, from any pool, once the pool
//   handed out a component for writing or added, replaced or removed one. The same rule holds:
//   a write through a reference kept from before the stamp was read is not seen.
//
// Not thread-safe. A parallel loop may read and write existing components of distinct
// entities, provided every pool it touches exists before the loop (View creates pools) and no
// component is added or removed meanwhile.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "scene/Entity.h"

namespace qv {

namespace registry_detail {

/// Logs what was asked of which entity and aborts: these are broken caller contracts (a
/// component read that is not there, a component added to a dead entity) that would
/// otherwise corrupt memory.
[[noreturn]] void ContractBroken(const char* what, Entity e);

inline std::size_t NextTypeIndex() {
  static std::atomic<std::size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}

/// Change stamps are drawn from one sequence for every pool of every registry, so that a stamp
/// read from a pool that was destroyed never equals one of a later pool. Never 0.
inline std::uint64_t NextChangeStamp() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

/// A small dense number per component type, the type's pool slot in every registry.
template <class T>
std::size_t TypeIndex() {
  static const std::size_t index = NextTypeIndex();
  return index;
}

}  // namespace registry_detail

/// Component types whose pools note writes (see above); the world-transform update uses them to
/// skip pages in which nothing changed. Noting costs one load per non-const access.
template <class T>
inline constexpr bool kTrackWrites = false;

/// Component types some of whose fields are runtime state that code writes every frame and no
/// reader of the change stamp depends on (a particle emitter's emission counters). Their pools
/// offer writing access that neither the stamp nor the write notes see, so that the stamp still
/// tells when anything else changed. The specialisation names the fields.
template <class T>
inline constexpr bool kUnnotedState = false;

/// The entities of one component type in a packed array, with a paged sparse array from entity
/// index to packed position.
class SparseSet {
 public:
  /// Sparse entries per page (the sparse array covers entity indices page by page).
  static constexpr std::size_t kSparsePageSize = 4096;

  SparseSet() = default;
  SparseSet(const SparseSet&) = delete;
  SparseSet& operator=(const SparseSet&) = delete;
  virtual ~SparseSet() = default;

  std::size_t Size() const { return packed_.size(); }
  bool Empty() const { return packed_.empty(); }
  /// Packed entities, oldest first; views walk them from the back.
  const Entity* Data() const { return packed_.data(); }
  Entity At(std::size_t position) const { return packed_[position]; }

  bool Contains(Entity e) const { return Find(e) != kNoPosition; }

  /// Removes the entity's component when it has one; true when something was removed.
  virtual bool Remove(Entity e) = 0;
  /// Removes every element.
  virtual void Clear() = 0;

 protected:
  static constexpr std::uint32_t kNoPosition = 0xFFFFFFFFu;

  /// The entity's packed position, kNoPosition when it is not contained.
  std::uint32_t Find(Entity e) const {
    const std::uint32_t index = EntityIndex(e);
    const std::size_t page = index / kSparsePageSize;
    if (page >= sparse_.size() || !sparse_[page]) return kNoPosition;
    const std::uint32_t position = sparse_[page][index % kSparsePageSize];
    return position != kNoPosition && packed_[position] == e ? position : kNoPosition;
  }

  void PushEntity(Entity e) {
    SparseSlot(e) = static_cast<std::uint32_t>(packed_.size());
    packed_.push_back(e);
  }
  /// Swap and pop of the packed entities; the caller moves the payload the same way first.
  void SwapAndPopEntity(std::size_t position) {
    const Entity removed = packed_[position];
    const Entity last = packed_.back();
    packed_[position] = last;
    SparseSlot(last) = static_cast<std::uint32_t>(position);
    SparseSlot(removed) = kNoPosition;
    packed_.pop_back();
  }
  void ClearEntities() {
    for (Entity e : packed_) SparseSlot(e) = kNoPosition;
    packed_.clear();
  }

 private:
  std::uint32_t& SparseSlot(Entity e) {
    const std::uint32_t index = EntityIndex(e);
    const std::size_t page = index / kSparsePageSize;
    if (page >= sparse_.size()) sparse_.resize(page + 1);
    if (!sparse_[page]) {
      sparse_[page] = std::make_unique<std::uint32_t[]>(kSparsePageSize);
      std::fill_n(sparse_[page].get(), kSparsePageSize, kNoPosition);
    }
    return sparse_[page][index % kSparsePageSize];
  }

  std::vector<Entity> packed_;
  std::vector<std::unique_ptr<std::uint32_t[]>> sparse_;
};

/// Components per page: references stay valid while more are added.
inline constexpr std::size_t kComponentPageSize = 1024;

/// The pool of one component type: the sparse set plus the components, in pages, in the same
/// packed order.
template <class T>
class Storage final : public SparseSet {
  static_assert(std::is_same_v<T, std::remove_cv_t<T>>, "storage of a const type");
  static_assert(std::is_move_constructible_v<T> && std::is_move_assignable_v<T>, "components must be movable");

 public:
  Storage() = default;
  ~Storage() override {
    Clear();
    for (T* page : pages_) std::allocator<T>().deallocate(page, kComponentPageSize);
  }

  /// Adds the component, or replaces the value of the one the entity has (keeping its place).
  template <class... Args>
  T& Emplace(Entity e, Args&&... args) {
    structureChanged_ = true;  // a replaced value counts as a new element
    NoteChange();
    if (const std::uint32_t position = Find(e); position != kNoPosition) {
      T& slot = Slot(position);
      slot = Make(std::forward<Args>(args)...);
      return slot;
    }
    const std::size_t position = Size();
    if (position / kComponentPageSize >= pages_.size()) {
      pages_.push_back(std::allocator<T>().allocate(kComponentPageSize));
      if constexpr (kTrackWrites<T>) written_.emplace_back();
    }
    T* slot = &Slot(position);
    if constexpr (std::is_aggregate_v<T>) {
      ::new (static_cast<void*>(slot)) T{std::forward<Args>(args)...};
    } else {
      ::new (static_cast<void*>(slot)) T(std::forward<Args>(args)...);
    }
    PushEntity(e);
    return *slot;
  }

  T* TryGet(Entity e) {
    const std::uint32_t position = Find(e);
    if (position == kNoPosition) return nullptr;
    NoteWrite(position);
    return &Slot(position);
  }
  const T* TryGet(Entity e) const {
    const std::uint32_t position = Find(e);
    return position == kNoPosition ? nullptr : &const_cast<Storage*>(this)->Slot(position);
  }

  T& Get(Entity e) {
    T* component = TryGet(e);
    if (!component) registry_detail::ContractBroken("Get of a component the entity does not have", e);
    return *component;
  }
  const T& Get(Entity e) const {
    const T* component = TryGet(e);
    if (!component) registry_detail::ContractBroken("Get of a component the entity does not have", e);
    return *component;
  }

  /// The component at a packed position (0 = oldest), next to the entity At(position).
  T& AtPosition(std::size_t position) {
    NoteWrite(position);
    return Slot(position);
  }
  const T& AtPosition(std::size_t position) const { return const_cast<Storage*>(this)->Slot(position); }

  /// TryGet and AtPosition for writing the type's unnoted runtime state alone (kUnnotedState):
  /// neither the change stamp nor the write notes see it. A write of any other field through
  /// these is missed by every reader of the stamp.
  T* TryGetUnnoted(Entity e) requires kUnnotedState<T> {
    const std::uint32_t position = Find(e);
    return position == kNoPosition ? nullptr : &Slot(position);
  }
  T& AtPositionUnnoted(std::size_t position) requires kUnnotedState<T> { return Slot(position); }

  // The write notes (kTrackWrites<T> only; otherwise every page reads as written).
  std::size_t PageCount() const { return pages_.size(); }
  bool PageWritten(std::size_t page) const {
    if constexpr (kTrackWrites<T>) {
      return written_[page].flag.load(std::memory_order_relaxed);
    } else {
      return true;
    }
  }
  /// Elements were added (or replaced by Emplace) or removed, or the pool is new, since
  /// ForgetWrites.
  bool StructureChanged() const { return structureChanged_; }
  /// The pool's change stamp: equal to a value read earlier exactly when nothing was handed out
  /// for writing, added, replaced or removed since (a const access changes nothing). Never 0.
  /// Reading it folds the changes noted since the last read into a new stamp; like every other
  /// access it must not run beside a loop that writes the pool.
  std::uint64_t Changes() const {
    if (changed_.load(std::memory_order_relaxed)) {
      changed_.store(false, std::memory_order_relaxed);
      stamp_ = registry_detail::NextChangeStamp();
    }
    return stamp_;
  }

  /// The consumer has seen everything up to now.
  void ForgetWrites() {
    for (WriteNote& note : written_) note.flag.store(false, std::memory_order_relaxed);
    structureChanged_ = false;
  }

  bool Remove(Entity e) override {
    const std::uint32_t position = Find(e);
    if (position == kNoPosition) return false;
    const std::size_t last = Size() - 1;
    if (position != last) Slot(position) = std::move(Slot(last));
    Slot(last).~T();
    SwapAndPopEntity(position);
    structureChanged_ = true;
    NoteChange();
    return true;
  }

  void Clear() override {
    for (std::size_t i = 0; i < Size(); ++i) Slot(i).~T();
    ClearEntities();
    structureChanged_ = true;
    NoteChange();
  }

 private:
  template <class... Args>
  static T Make(Args&&... args) {
    if constexpr (std::is_aggregate_v<T>) {
      return T{std::forward<Args>(args)...};
    } else {
      return T(std::forward<Args>(args)...);
    }
  }

  T& Slot(std::size_t position) { return pages_[position / kComponentPageSize][position % kComponentPageSize]; }

  /// Parallel loops may hand out components of one page on several threads: the note is
  /// atomic, and read before it is written so that a noted page's line stays shared.
  void NoteWrite(std::size_t position) {
    NoteChange();
    if constexpr (kTrackWrites<T>) {
      std::atomic<bool>& flag = written_[position / kComponentPageSize].flag;
      if (!flag.load(std::memory_order_relaxed)) flag.store(true, std::memory_order_relaxed);
    }
  }

  /// The change note behind the stamp, set the same way as a page's write note: one load per
  /// access, a store only when it was clear (a counter would make every thread of a parallel
  /// loop write one shared line for every component it touches).
  void NoteChange() {
    if (!changed_.load(std::memory_order_relaxed)) changed_.store(true, std::memory_order_relaxed);
  }

  /// A page's write note, movable so that the list can grow (only while nothing reads it).
  struct WriteNote {
    std::atomic<bool> flag{true};
    WriteNote() = default;
    WriteNote(WriteNote&& other) noexcept : flag(other.flag.load(std::memory_order_relaxed)) {}
  };

  std::vector<T*> pages_;
  std::vector<WriteNote> written_;  // per page, kTrackWrites<T> only
  bool structureChanged_ = true;
  mutable std::atomic<bool> changed_{true};  // the first read draws the first stamp
  mutable std::uint64_t stamp_ = 0;
};

/// Component types a view leaves out: `registry.View<Transform>(Exclude<Parent>)`.
template <class... Xs>
struct ExcludeList {};
template <class... Xs>
inline constexpr ExcludeList<Xs...> Exclude{};

template <class ExcludeTypes, class... Ts>
class ComponentView;

/// Entities that have every type of Ts and none of Xs, newest first in the smallest pool.
/// A `const T` among Ts gives read-only access to that type. Removing the current entity's
/// components (or destroying it) while iterating is safe; adding to the viewed types is not.
template <class... Xs, class... Ts>
class ComponentView<ExcludeList<Xs...>, Ts...> {
  static_assert(sizeof...(Ts) > 0, "a view needs at least one component type");

  template <class T>
  using StorageOf = std::conditional_t<std::is_const_v<T>, const Storage<std::remove_const_t<T>>, Storage<T>>;

 public:
  ComponentView(StorageOf<Ts>*... pools, std::array<const SparseSet*, sizeof...(Xs)> excluded)
      : pools_(pools...), excluded_(excluded) {
    const std::array<const SparseSet*, sizeof...(Ts)> included{pools...};
    leader_ = included[0];
    for (const SparseSet* pool : included) {
      if (!pool) {  // a type no entity ever had: nothing matches
        leader_ = nullptr;
        break;
      }
      if (pool->Size() < leader_->Size()) leader_ = pool;
    }
  }

  class Iterator {
   public:
    using value_type = Entity;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(const ComponentView* view, std::size_t position) : view_(view), position_(position) { Settle(); }
    Entity operator*() const { return view_->leader_->At(position_ - 1); }
    Iterator& operator++() {
      // The current entity may have been removed from the leader meanwhile (swap and pop puts an
      // already visited element in its place), so the walk resumes below the current size.
      position_ = std::min(position_ - 1, view_->leader_->Size());
      Settle();
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iterator& other) const { return position_ == other.position_; }

   private:
    void Settle() {
      while (position_ > 0 && !view_->Contains(view_->leader_->At(position_ - 1))) --position_;
    }
    const ComponentView* view_ = nullptr;
    std::size_t position_ = 0;
  };

  Iterator begin() const { return leader_ ? Iterator(this, leader_->Size()) : Iterator(); }
  Iterator end() const { return Iterator(); }

  /// Size of the leading pool: exact for a single type without exclusions, else an upper bound.
  std::size_t SizeHint() const { return leader_ ? leader_->Size() : 0; }

  bool Contains(Entity e) const {
    const bool included = std::apply([e](auto*... pool) { return ((pool && pool->Contains(e)) && ...); }, pools_);
    if (!included) return false;
    for (const SparseSet* pool : excluded_) {
      if (pool && pool->Contains(e)) return false;
    }
    return true;
  }

  /// One viewed component of an entity of the view (const when the view names `const T`).
  template <class T>
  decltype(auto) Get(Entity e) const {
    constexpr std::size_t index = IndexOf<T>();
    static_assert(index < sizeof...(Ts), "Get of a type the view does not name");
    return std::get<index>(pools_)->Get(e);
  }

  /// Calls f(entity, components&...) for every entity of the view, in view order.
  template <class F>
  void Each(F&& f) const {
    for (Entity e : *this) f(e, Get<Ts>(e)...);
  }

 private:
  template <class T>
  static constexpr std::size_t IndexOf() {
    constexpr bool matches[] = {std::is_same_v<std::remove_const_t<T>, std::remove_const_t<Ts>>...};
    for (std::size_t i = 0; i < sizeof...(Ts); ++i) {
      if (matches[i]) return i;
    }
    return sizeof...(Ts);
  }

  std::tuple<StorageOf<Ts>*...> pools_;
  std::array<const SparseSet*, sizeof...(Xs)> excluded_;
  const SparseSet* leader_ = nullptr;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  Registry(Registry&&) noexcept = default;
  Registry& operator=(Registry&&) noexcept = default;
  ~Registry() = default;

  /// A new entity: the most recently released index with its bumped version, else the next
  /// unused index. Returns kNullEntity (with an error in the log) once kEntityIndexMask
  /// entities are alive.
  Entity Create();
  /// Removes every component of the entity and releases its index. False for a dead entity.
  bool Destroy(Entity e);
  /// True when e names a living entity (index held and version matching).
  bool Valid(Entity e) const {
    const std::uint32_t index = EntityIndex(e);
    return index < slots_.size() && slots_[index] == e;
  }
  /// Number of living entities.
  std::size_t Size() const { return alive_; }
  /// Empties every pool, then releases every entity from the highest index to the lowest, so
  /// the next entities get indices 0, 1, 2, ... again (with bumped versions).
  void Clear();

  /// Adds a T built from args to a living entity, or replaces the value of the T it has.
  template <class T, class... Args>
  T& Emplace(Entity e, Args&&... args) {
    if (!Valid(e)) registry_detail::ContractBroken("Emplace on an entity that is not alive", e);
    return Assure<T>().Emplace(e, std::forward<Args>(args)...);
  }

  /// Removes the listed components the entity has; returns how many were removed.
  template <class... Ts>
  std::size_t Remove(Entity e) {
    return (std::size_t{0} + ... + RemoveOne<Ts>(e));
  }

  /// The entity's T, which it must have (a missing one is a fatal contract failure).
  template <class T>
  T& Get(Entity e) {
    Storage<T>* pool = Find<T>();
    if (!pool) registry_detail::ContractBroken("Get of a component type no entity has", e);
    return pool->Get(e);
  }
  template <class T>
  const T& Get(Entity e) const {
    const Storage<T>* pool = Find<T>();
    if (!pool) registry_detail::ContractBroken("Get of a component type no entity has", e);
    return pool->Get(e);
  }

  /// The entity's T, or null when it has none (or is not alive).
  template <class T>
  T* TryGet(Entity e) {
    Storage<T>* pool = Find<T>();
    return pool ? pool->TryGet(e) : nullptr;
  }
  template <class T>
  const T* TryGet(Entity e) const {
    const Storage<T>* pool = Find<T>();
    return pool ? pool->TryGet(e) : nullptr;
  }

  template <class... Ts>
  bool AllOf(Entity e) const {
    return (Has<Ts>(e) && ...);
  }
  template <class... Ts>
  bool AnyOf(Entity e) const {
    return (Has<Ts>(e) || ...);
  }

  /// Number of entities that have a T.
  template <class T>
  std::size_t Count() const {
    const Storage<T>* pool = Find<T>();
    return pool ? pool->Size() : 0;
  }

  /// The pool of T, created when missing: for loops that walk one type's packed array
  /// directly (positions instead of entity look-ups).
  template <class T>
  Storage<T>& Pool() {
    return Assure<T>();
  }
  /// The pool of T, null while no T was ever added.
  template <class T>
  const Storage<T>* FindPool() const {
    return Find<T>();
  }

  /// Entities with every T and none of Xs; creates the pools it names.
  template <class... Ts, class... Xs>
  ComponentView<ExcludeList<Xs...>, Ts...> View(ExcludeList<Xs...> = {}) {
    return ComponentView<ExcludeList<Xs...>, Ts...>(&Assure<std::remove_const_t<Ts>>()..., {&Assure<Xs>()...});
  }
  /// Read-only view; a pool that does not exist matches nothing.
  template <class... Ts, class... Xs>
  ComponentView<ExcludeList<Xs...>, const Ts...> View(ExcludeList<Xs...> = {}) const {
    return ComponentView<ExcludeList<Xs...>, const Ts...>(FindConst<Ts>()..., {FindConst<Xs>()...});
  }

 private:
  template <class T>
  Storage<T>& Assure() {
    const std::size_t index = registry_detail::TypeIndex<T>();
    if (index >= pools_.size()) pools_.resize(index + 1);
    if (!pools_[index]) pools_[index] = std::make_unique<Storage<T>>();
    return static_cast<Storage<T>&>(*pools_[index]);
  }
  template <class T>
  Storage<T>* Find() const {
    const std::size_t index = registry_detail::TypeIndex<std::remove_const_t<T>>();
    return index < pools_.size() ? static_cast<Storage<std::remove_const_t<T>>*>(pools_[index].get()) : nullptr;
  }
  template <class T>
  const Storage<std::remove_const_t<T>>* FindConst() const {
    return Find<T>();
  }
  template <class T>
  bool Has(Entity e) const {
    const Storage<T>* pool = Find<T>();
    return pool && pool->Contains(e);
  }
  template <class T>
  std::size_t RemoveOne(Entity e) {
    Storage<T>* pool = Find<T>();
    return pool && pool->Remove(e) ? 1 : 0;
  }
  void Release(std::uint32_t index);

  /// Per index: the living entity, or for a released index the next free index (in the index
  /// bits) and the version its next entity will carry.
  std::vector<Entity> slots_;
  std::uint32_t freeHead_ = kEntityIndexMask;
  std::size_t alive_ = 0;
  std::vector<std::unique_ptr<SparseSet>> pools_;
};

}  // namespace qv
