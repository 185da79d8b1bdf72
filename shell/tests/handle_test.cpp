// The owners of C resources: each lets go exactly once, whichever way it is moved, taken or
// refilled.
#include "gtk/handle.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace varnek_shell::gtk {
namespace {

struct Thing {
  int refs = 1;
};
std::vector<Thing*> released;
void release_thing(Thing* thing) { released.push_back(thing); }
void ref_thing(Thing* thing) { ++thing->refs; }
void unref_thing(Thing* thing) {
  if (--thing->refs == 0) released.push_back(thing);
}
using ThingHandle = Handle<Thing, release_thing>;
using ThingRef = RefPtr<Thing, ref_thing, unref_thing>;

TEST(Handle, LetsGoOnceWhateverWayItIsMovedTakenOrRefilled) {
  released.clear();
  Thing a, b, c;
  {
    ThingHandle first(&a);
    ThingHandle second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), &a);
    second = ThingHandle(&b);  // lets `a` go
    EXPECT_EQ(released, std::vector<Thing*>{&a});
    EXPECT_EQ(second.take(), &b);  // the caller's now
    *second.out() = &c;            // filled by a C call
  }
  EXPECT_EQ(released, (std::vector<Thing*>{&a, &c}));
  {
    ThingHandle held(&a);
    *held.out() = &b;  // an out-argument lets go of what was held first
  }
  EXPECT_EQ(released, (std::vector<Thing*>{&a, &c, &a, &b}));
}

TEST(Handle, ACountedReferenceSharesByTakingAReferenceOfItsOwn) {
  released.clear();
  Thing thing;  // the creator's reference
  {
    const ThingRef adopted = ThingRef::adopt(&thing);
    const ThingRef shared = ThingRef::share(adopted.get());
    ThingRef copy = shared;
    EXPECT_EQ(thing.refs, 3);
    ThingRef moved = std::move(copy);
    EXPECT_EQ(thing.refs, 3);
    EXPECT_FALSE(copy);
  }
  EXPECT_EQ(thing.refs, 0);
  EXPECT_EQ(released, std::vector<Thing*>{&thing});
}

TEST(Handle, OwnsGLibResources) {
  const BytesPtr bytes = BytesPtr::adopt(g_bytes_new("abc", 3));
  const BytesPtr again = bytes;
  EXPECT_EQ(g_bytes_get_size(again.get()), 3U);
  ErrorPtr error;
  EXPECT_STREQ(error_text(error), "unknown error");
  g_set_error_literal(error.out(), G_FILE_ERROR, G_FILE_ERROR_FAILED, "it broke");
  EXPECT_STREQ(error_text(error), "it broke");
  const CharPtr text(g_strdup("owned"));
  EXPECT_STREQ(text.get(), "owned");
}

}  // namespace
}  // namespace varnek_shell::gtk
