/*
 * Checks the contract of the entity registry and its component pools: how identifiers are laid out
 * and recycled, in what order views walk, what survives growth, removal, clearing and moving, and
 * which accesses consumers can detect. Each test builds its own registry, so expected indices and
 * versions count from an empty one. Iteration order is made comparable by Walk, which copies a
 * view's entities into a vector. Change tracking is checked by taking a pool's stamp, doing one
 * access and comparing the stamp again, so reading the stamp must not itself count as a change.
 */
#include "scene/Registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qv {
namespace {

struct Position {
  int x = 0;
};
struct Label {
  std::string text;
};
struct Marker {};

// A component with runtime state written past the change stamp and the write notes.
struct Gauge {
  // Changed through the ordinary Get, which must move the stamp and mark the page.
  int setting = 0;
  // Changed through the Unnoted calls, which must leave both as they were.
  int state = 0;
};

}  // namespace

// Both specializations sit between two unnamed namespace blocks because a variable template can
// only be specialized in a scope enclosing its own namespace, not inside an unnamed one. They must
// also come before the first use that instantiates them for Gauge, or the program is ill-formed.
template <>
inline constexpr bool kTrackWrites<Gauge> = true;
template <>
inline constexpr bool kUnnotedState<Gauge> = true;

namespace {

// Takes the view as a forwarding reference so that temporaries and views of a const registry both
// work. It asks for entities and never for a component, so walking a writable view this way leaves
// the pool's change stamp alone.
std::vector<Entity> Walk(auto&& view) {
  std::vector<Entity> order;
  for (Entity e : view) order.push_back(e);
  return order;
}

TEST(Registry, IdentifierLayout) {
  const Entity e = MakeEntity(5, 3);
  // The index fills the low 20 bits and the version sits above it: 3 << 20 is 3145728, plus 5
  // gives 3145733.
  EXPECT_EQ(static_cast<std::uint32_t>(e), 5u | (3u << 20));
  EXPECT_EQ(EntityIndex(e), 5u);
  EXPECT_EQ(EntityVersion(e), 3u);
  EXPECT_EQ(static_cast<std::uint32_t>(kNullEntity), 0xFFFFFFFFu);
  EXPECT_TRUE(IsNull(kNullEntity));
  // Nullness depends on the index bits alone: an all-ones index is null even with version 7, so
  // comparing with kNullEntity would miss this one.
  EXPECT_TRUE(IsNull(MakeEntity(kEntityIndexMask, 7)));
  EXPECT_FALSE(IsNull(e));
  Registry registry;
  EXPECT_FALSE(registry.Valid(kNullEntity));
}

// Every step of a create/destroy sequence and the identifier it yields.
TEST(Registry, CreateAndDestroyOrderTable) {
  struct Step {
    const char* op;       // "create" or "destroy"
    // Read by "destroy" steps only. Creation numbers count recycled entities too, so slot 4 is the
    // fifth entity created, not the one at index 4.
    int slot;             // which earlier created entity (by creation number) to destroy
    std::uint32_t index;  // expected index / version of the created entity
    std::uint32_t version;
  };
  // Freed indices come back last in, first out. Destroying index 1 and then 3 makes the next
  // creations return 3 and then 1, each with version 1; with the free list empty, index 4 is fresh
  // at version 0. Destroying (3, 1) then yields (3, 2).
  const Step steps[] = {
      {"create", 0, 0, 0},  {"create", 0, 1, 0},  {"create", 0, 2, 0}, {"create", 0, 3, 0},
      {"destroy", 1, 0, 0}, {"destroy", 3, 0, 0}, {"create", 0, 3, 1},  // the most recently released index first
      {"create", 0, 1, 1},  {"create", 0, 4, 0},                        // then fresh indices
      {"destroy", 4, 0, 0},                                             // entity (3, 1)
      {"create", 0, 3, 2},
  };
  Registry registry;
  std::vector<Entity> created;
  for (const Step& step : steps) {
    if (std::string(step.op) == "create") {
      const Entity e = registry.Create();
      EXPECT_EQ(EntityIndex(e), step.index) << "create #" << created.size();
      EXPECT_EQ(EntityVersion(e), step.version) << "create #" << created.size();
      created.push_back(e);
    } else {
      EXPECT_TRUE(registry.Destroy(created[step.slot]));
      EXPECT_FALSE(registry.Valid(created[step.slot]));
      EXPECT_FALSE(registry.Destroy(created[step.slot])) << "a stale identifier destroys nothing";
    }
  }
  // Eight creations less three destructions leave five alive.
  EXPECT_EQ(registry.Size(), 5u);
  // Stale identifiers never name the entity that reused their index.
  EXPECT_FALSE(registry.Valid(created[3]));
  // Index 3 has been used three times, as versions 0, 1 and 2. Only the last, created[7], is
  // alive, which is why holders of an old identifier are not handed the newcomer.
  EXPECT_FALSE(registry.Valid(created[4]));
  EXPECT_TRUE(registry.Valid(created[7]));
  EXPECT_EQ(EntityIndex(created[3]), EntityIndex(created[7]));
}

TEST(Registry, VersionWrapsSkippingAllOnes) {
  Registry registry;
  Entity e = registry.Create();
  // The version has 12 bits. 0xFFE is 4094, so this many destroy and create rounds take index 0
  // from version 0 to the highest version in use.
  for (int i = 0; i < 0xFFE; ++i) {
    registry.Destroy(e);
    e = registry.Create();
  }
  EXPECT_EQ(EntityVersion(e), 0xFFEu);
  // One more round would give 0xFFF, the all-ones version. It is skipped and counting resumes at
  // 0, so a very old identifier can match again after a full wrap.
  registry.Destroy(e);
  e = registry.Create();
  EXPECT_EQ(EntityIndex(e), 0u);
  EXPECT_EQ(EntityVersion(e), 0u);
}

TEST(Registry, SwapAndPopAndNewestFirstIteration) {
  Registry registry;
  std::vector<Entity> e;
  for (int i = 0; i < 5; ++i) {
    e.push_back(registry.Create());
    registry.Emplace<Position>(e.back(), i);
  }
  // The pool is packed in insertion order, e0 to e4, and a view walks it from the back.
  EXPECT_EQ(Walk(registry.View<Position>()), (std::vector<Entity>{e[4], e[3], e[2], e[1], e[0]}));
  // Removing e1 moves the last packed element (e4) into its hole: packed e0 e4 e2 e3.
  EXPECT_EQ(registry.Remove<Position>(e[1]), 1u);
  EXPECT_EQ(Walk(registry.View<Position>()), (std::vector<Entity>{e[3], e[2], e[4], e[0]}));
  // Re-adding appends: packed e0 e4 e2 e3 e1.
  registry.Emplace<Position>(e[1], 10);
  EXPECT_EQ(Walk(registry.View<Position>()), (std::vector<Entity>{e[1], e[3], e[2], e[4], e[0]}));
  // Destroying removes from every pool the same way: packed e0 e4 e1 e3.
  registry.Destroy(e[2]);
  EXPECT_EQ(Walk(registry.View<Position>()), (std::vector<Entity>{e[3], e[1], e[4], e[0]}));
  // Emplace on an entity that has the component replaces it in place.
  registry.Emplace<Position>(e[4], 44);
  // The order is the same as before the Emplace, so replacing a value neither moves the element
  // nor appends a second one; the count stays 4.
  EXPECT_EQ(Walk(registry.View<Position>()), (std::vector<Entity>{e[3], e[1], e[4], e[0]}));
  EXPECT_EQ(registry.Get<Position>(e[4]).x, 44);
  EXPECT_EQ(registry.Get<Position>(e[1]).x, 10);
  EXPECT_EQ(registry.Get<Position>(e[3]).x, 3);
  EXPECT_EQ(registry.Count<Position>(), 4u);
}

// The pool with the fewest elements decides the order, and its entities are then filtered by the
// other listed and excluded types. Labels are packed e5 e3 e1, so a walk from the back gives e1,
// e3, e5. With all three types Label still leads, and e5 drops out because it has no Marker.
TEST(Registry, MultiComponentViewsAreLedByTheSmallestPool) {
  Registry registry;
  std::vector<Entity> e;
  for (int i = 0; i < 6; ++i) e.push_back(registry.Create());
  for (int i : {0, 1, 2, 3, 4, 5}) registry.Emplace<Position>(e[i]);
  for (int i : {5, 3, 1}) registry.Emplace<Label>(e[i]);  // smaller pool, its own order
  for (int i : {4, 3, 2, 1}) registry.Emplace<Marker>(e[i]);

  // Both vectors are filled while the table is built, before any comparison runs, so the registry
  // must not change in between.
  struct Case {
    const char* name;
    std::vector<Entity> got;
    std::vector<Entity> expected;
  };
  const Case cases[] = {
      {"Position+Label walks Label newest first", Walk(registry.View<Position, Label>()), {e[1], e[3], e[5]}},
      {"Label+Position: same leader", Walk(registry.View<Label, Position>()), {e[1], e[3], e[5]}},
      {"Position+Marker walks Marker", Walk(registry.View<Position, Marker>()), {e[1], e[2], e[3], e[4]}},
      {"Position without Marker", Walk(registry.View<Position>(Exclude<Marker>)), {e[5], e[0]}},
      {"Position+Marker without Label", Walk(registry.View<Position, Marker>(Exclude<Label>)), {e[2], e[4]}},
      {"all three", Walk(registry.View<Position, Label, Marker>()), {e[1], e[3]}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;

  // On a tie the first listed type leads.
  Registry tie;
  // Both pools hold two entities but in opposite order: Position is packed a b and Label b a. The
  // result therefore shows which type led.
  const Entity a = tie.Create(), b = tie.Create();
  tie.Emplace<Position>(a);
  tie.Emplace<Position>(b);
  tie.Emplace<Label>(b);
  tie.Emplace<Label>(a);
  EXPECT_EQ(Walk(tie.View<Position, Label>()), (std::vector<Entity>{b, a}));
  EXPECT_EQ(Walk(tie.View<Label, Position>()), (std::vector<Entity>{a, b}));
}

TEST(Registry, RemovingDuringIterationVisitsEveryEntityOnce) {
  Registry registry;
  std::vector<Entity> e;
  for (int i = 0; i < 8; ++i) {
    e.push_back(registry.Create());
    registry.Emplace<Position>(e.back(), i);
  }
  std::vector<int> seen;
  // Destroying the current entity is allowed because the walk goes backwards. When 6 is destroyed,
  // the last element, 7, fills its hole; 7 was already visited and the next position holds 5, so
  // nothing is skipped or repeated. The reference p must not be used after the Destroy.
  registry.View<Position>().Each([&](Entity entity, Position& p) {
    seen.push_back(p.x);
    if (p.x % 2 == 0) registry.Destroy(entity);
  });
  EXPECT_EQ(seen, (std::vector<int>{7, 6, 5, 4, 3, 2, 1, 0}));
  EXPECT_EQ(registry.Count<Position>(), 4u);
  EXPECT_EQ(registry.Size(), 4u);
}

TEST(Registry, ReferencesStayValidWhileOthersAreAdded) {
  Registry registry;
  const Entity first = registry.Create();
  Label& label = registry.Emplace<Label>(first, "first");
  // Adds three more pages' worth of labels, so the pool has to grow well past the page holding the
  // first one. A pool that relocated its elements on growth would leave `label` dangling.
  for (std::size_t i = 0; i < 3 * kComponentPageSize; ++i) registry.Emplace<Label>(registry.Create(), "more");
  EXPECT_EQ(&label, &registry.Get<Label>(first));
  EXPECT_EQ(label.text, "first");
}

TEST(Registry, QueriesOnMissingComponentsAndDeadEntities) {
  Registry registry;
  const Entity e = registry.Create();
  EXPECT_EQ(registry.TryGet<Position>(e), nullptr);  // no pool yet
  registry.Emplace<Position>(e, 3);
  registry.Emplace<Marker>(e);
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // between the template arguments.
  EXPECT_TRUE((registry.AllOf<Position, Marker>(e)));
  EXPECT_FALSE((registry.AllOf<Position, Label>(e)));
  EXPECT_TRUE((registry.AnyOf<Label, Marker>(e)));
  // The result counts the components really removed: Position was there, Label was not, so it is 1
  // and the missing type is no error.
  EXPECT_EQ((registry.Remove<Position, Label>(e)), 1u);
  EXPECT_EQ(registry.TryGet<Position>(e), nullptr);
  registry.Destroy(e);
  EXPECT_FALSE(registry.AllOf<Marker>(e));
  const Registry& constRegistry = registry;
  EXPECT_EQ(constRegistry.TryGet<Marker>(e), nullptr);
  // No Label was ever added here, and a const registry must still give a usable view that is
  // simply empty.
  EXPECT_EQ(Walk(constRegistry.View<Label>()), std::vector<Entity>{});
}

TEST(RegistryDeathTest, BrokenContractsAbortWithAMessage) {
  Registry registry;
  const Entity e = registry.Create();
  registry.Emplace<Position>(e);
  // EXPECT_DEATH runs its statement in a child process, so the abort leaves this registry usable
  // for the next steps. Get has two distinct messages: this one needs a registry where no Label
  // was ever added, so it must come before the next Emplace.
  EXPECT_DEATH(registry.Get<Label>(e), "Get of a component type no entity has");
  registry.Emplace<Label>(registry.Create());
  EXPECT_DEATH(registry.Get<Label>(e), "Get of a component the entity does not have");
  registry.Destroy(e);
  EXPECT_DEATH(registry.Emplace<Position>(e), "Emplace on an entity that is not alive");
}

TEST(Registry, ClearReleasesEverythingAndRestartsAtIndexZero) {
  Registry registry;
  std::vector<Entity> old;
  for (int i = 0; i < 4; ++i) {
    old.push_back(registry.Create());
    registry.Emplace<Label>(old.back(), "x");
  }
  registry.Destroy(old[2]);
  registry.Clear();
  EXPECT_EQ(registry.Size(), 0u);
  EXPECT_EQ(registry.Count<Label>(), 0u);
  for (Entity e : old) EXPECT_FALSE(registry.Valid(e));
  // Alive entities are released from the highest index down, then the older free list.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {{0, 1}, {1, 1}, {3, 1}, {2, 1}, {4, 0}};
  // Index 2 was already free when Clear released 3, 1 and 0 in that order. Taking from the most
  // recently released end gives 0, 1, 3 and then 2, each at version 1, which is what invalidates
  // the old identifiers. Index 4 was never used and starts at version 0.
  for (const auto& [index, version] : expected) {
    const Entity e = registry.Create();
    EXPECT_EQ(EntityIndex(e), index);
    EXPECT_EQ(EntityVersion(e), version);
  }
}

TEST(Registry, MovesWholesale) {
  Registry source;
  const Entity e = source.Create();
  source.Emplace<Label>(e, "kept");
  Registry target;
  // This entity gets the same identifier as e, index 0 version 0, so validity alone would not tell
  // the two apart. The label text shows that the contents came from `source`.
  target.Create();
  target = std::move(source);
  ASSERT_TRUE(target.Valid(e));
  EXPECT_EQ(target.Get<Label>(e).text, "kept");
  EXPECT_EQ(target.Size(), 1u);
  EXPECT_EQ(EntityIndex(target.Create()), 1u);
}

// Consumers skip work while a pool's change stamp stays: every path that can hand out a writable
// component (or add, replace or remove one) must change it, and no read-only path may.
TEST(Registry, EveryWritingAccessChangesThePoolsStampAndNoReadingOneDoes) {
  Registry registry;
  const Entity a = registry.Create();
  const Entity b = registry.Create();
  const Entity bare = registry.Create();
  registry.Emplace<Position>(a, 1);
  registry.Emplace<Position>(b, 2);
  registry.Emplace<Label>(a, "a");
  const Registry& reader = registry;
  struct Row {
    const char* name;
    std::function<void()> access;
    bool changes;
  };
  // The rows run in order on one registry and depend on each other. `bare` gains a Position, has
  // it replaced and loses it again, so later rows can use it as an entity without one. The Clear
  // row adds a's component back because the const rows below still read it.
  const Row rows[] = {
      {"Get", [&] { registry.Get<Position>(a); }, true},
      {"TryGet", [&] { registry.TryGet<Position>(b); }, true},
      {"a view's Get", [&] { (void)registry.View<Position>().Get<Position>(a); }, true},
      {"a two-type view's Get", [&] { (void)registry.View<Position, Label>().Get<Position>(a); }, true},
      {"a view's Each", [&] { registry.View<Position>().Each([](Entity, Position&) {}); }, true},
      {"the pool's Get", [&] { registry.Pool<Position>().Get(b); }, true},
      {"the pool's TryGet", [&] { registry.Pool<Position>().TryGet(a); }, true},
      {"the pool's AtPosition", [&] { registry.Pool<Position>().AtPosition(0); }, true},
      {"Emplace adding", [&] { registry.Emplace<Position>(bare, 3); }, true},
      {"Emplace replacing", [&] { registry.Emplace<Position>(bare, 4); }, true},
      {"Remove", [&] { registry.Remove<Position>(bare); }, true},
      {"Destroy", [&] { registry.Destroy(b); }, true},
      {"Clear of the pool", [&] { registry.Pool<Position>().Clear(), registry.Emplace<Position>(a, 5); }, true},
      {"const Get", [&] { reader.Get<Position>(a); }, false},
      {"const TryGet", [&] { reader.TryGet<Position>(a); }, false},
      {"a read-only view's Get", [&] { (void)registry.View<const Position>().Get<const Position>(a); }, false},
      {"a const registry's view", [&] { reader.View<Position>().Each([](Entity, const Position&) {}); }, false},
      {"walking a writable view without Get",
       [&] {
         for (Entity e : registry.View<Position>()) (void)e;
       },
       false},
      {"TryGet of an entity without one", [&] { registry.TryGet<Position>(bare); }, false},
      {"Remove of an entity without one", [&] { registry.Remove<Position>(bare); }, false},
      {"a write to another type's pool", [&] { registry.Get<Label>(a).text = "b"; }, false},
      {"queries", [&] { (void)registry.AllOf<Position>(a), (void)registry.Count<Position>(); }, false},
      {"the const pool's AtPosition and entities",
       [&] { (void)reader.FindPool<Position>()->AtPosition(0), (void)reader.FindPool<Position>()->Data(); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Looked up anew for each row through the const registry, so that finding the pool cannot
    // count as an access.
    const std::uint64_t before = reader.FindPool<Position>()->Changes();
    EXPECT_NE(before, 0u);
    EXPECT_EQ(reader.FindPool<Position>()->Changes(), before) << "reading the stamp is no change";
    row.access();
    EXPECT_EQ(reader.FindPool<Position>()->Changes() != before, row.changes);
  }
}

// The unnoted access writes in place and is seen by neither the stamp nor the page notes; the
// usual access to the same pool still is.
TEST(Registry, UnnotedAccessLeavesTheStampAndTheWriteNotes) {
  Registry registry;
  const Entity a = registry.Create();
  const Entity bare = registry.Create();
  registry.Emplace<Gauge>(a);
  Storage<Gauge>& pool = registry.Pool<Gauge>();
  // The Emplace above has already left notes. Dropping them first lets the checks below show what
  // the unnoted calls alone do.
  pool.ForgetWrites();
  const std::uint64_t before = pool.Changes();
  pool.TryGetUnnoted(a)->state = 1;
  // Position 0 is a's element, since it is the only one in the pool, so both calls write the same
  // state: 1, then 2.
  pool.AtPositionUnnoted(0).state += 1;
  EXPECT_EQ(pool.TryGetUnnoted(bare), nullptr);
  // Read through a const registry, because the ordinary Get would change the stamp that the next
  // line compares.
  EXPECT_EQ(std::as_const(registry).Get<Gauge>(a).state, 2);
  EXPECT_EQ(pool.Changes(), before);
  EXPECT_FALSE(pool.PageWritten(0));
  EXPECT_FALSE(pool.StructureChanged());
  registry.Get<Gauge>(a).setting = 3;
  EXPECT_NE(pool.Changes(), before);
  EXPECT_TRUE(pool.PageWritten(0));
}

// Two consumers reading one pool's stamp each see every change, whoever read it first; a pool
// made after another was destroyed never shows that one's stamp.
TEST(Registry, ChangeStampsServeSeveralReadersAndAreNeverReused) {
  auto registry = std::make_unique<Registry>();
  const Entity e = registry->Create();
  registry->Emplace<Position>(e, 1);
  const std::uint64_t first = registry->FindPool<Position>()->Changes();
  // Taken without a write in between, as a second consumer would. Reading does not use the change
  // up, so both readers must notice the next write.
  const std::uint64_t second = registry->FindPool<Position>()->Changes();
  registry->Get<Position>(e).x = 2;
  EXPECT_NE(registry->FindPool<Position>()->Changes(), first);   // the first reader
  EXPECT_NE(registry->FindPool<Position>()->Changes(), second);  // the second, after the first
  const std::uint64_t last = registry->FindPool<Position>()->Changes();
  // The old registry and its pools are gone before the new pool is made. That pool then sees one
  // Emplace, just as the old one had when `first` was read, so a counter starting anew in each
  // pool would repeat `first`.
  registry = std::make_unique<Registry>();
  registry->Emplace<Position>(registry->Create(), 1);
  EXPECT_NE(registry->FindPool<Position>()->Changes(), last);
  EXPECT_NE(registry->FindPool<Position>()->Changes(), first);
}

}  // namespace
}  // namespace qv
