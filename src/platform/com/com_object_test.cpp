/*
 * Checks that a ComObject keeps one reference count whether an interface is served by the object
 * itself, by a member part or by a tear-off. The parts record their making and deletion in a
 * Counters struct that the test owns, so lifetimes can still be read once the object is gone. New
 * objects have no reference and go straight to ComObject::Hand, which leaves the caller with one
 * or frees them.
 */
#include "platform/com/com_object.h"

#include <gtest/gtest.h>

namespace zorvik {
namespace {

constexpr IID kIidIFirst = {0x1111, 1, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr IID kIidISecond = {0x2222, 2, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr IID kIidITearOff = {0x3333, 3, 3, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr IID kIidIMissing = {0x4444, 4, 4, {1, 2, 3, 4, 5, 6, 7, 8}};

struct IFirst : IUnknown {
  virtual int First() = 0;
};
struct ISecond : IUnknown {
  virtual int Second() = 0;
};

struct Counters {
  int objectsDeleted = 0;
  int tearOffsMade = 0;
  int tearOffsDeleted = 0;
};

class TearOffPart final : public ComPart<ISecond> {
 public:
  TearOffPart(ComObject* owner, Counters& counters) : ComPart(owner), m_counters(counters) { ++counters.tearOffsMade; }
  ~TearOffPart() override { ++m_counters.tearOffsDeleted; }
  int Second() override { return 3; }

 private:
  Counters& m_counters;
};

// Serves IFirst itself, ISecond through a member part that forwards to it, and a tear-off.
class Sample final : public ComObject, public ComPart<IFirst> {
 public:
  explicit Sample(Counters& counters) : ComPart<IFirst>(this), m_counters(counters), m_second(this) {
    // This entry must stay first: QueryObject answers IUnknown with the first part, whichever part
    // was asked.
    AddInterface(kIidIFirst, static_cast<IFirst*>(this));
    AddInterface(kIidISecond, &m_second);
    // The lambda runs at the first query for this IID, not here. The part it makes is kept in the
    // ComObject base, so the captured `this` outlives it.
    AddTearOff<TearOffPart>(kIidITearOff, [this] { return std::make_unique<TearOffPart>(this, m_counters); });
  }
  ~Sample() override { ++m_counters.objectsDeleted; }
  int First() override { return 1; }

 private:
  struct SecondPart final : ComPart<ISecond> {
    using ComPart::ComPart;
    int Second() override { return 2; }
  };
  Counters& m_counters;
  SecondPart m_second;
};

TEST(ComObject, InterfacesShareOneCountAndTheObjectGoesAtItsLastRelease) {
  Counters counters;
  IFirst* first = nullptr;
  // Hand takes the count from 0 to 1, the query to 2, and Hand's release back to 1: the reference
  // that `first` owns.
  ASSERT_EQ(ComObject::Hand(new Sample(counters), kIidIFirst, reinterpret_cast<void**>(&first)), kSOk);
  EXPECT_EQ(first->First(), 1);

  ISecond* second = nullptr;
  ASSERT_EQ(first->QueryInterface(kIidISecond, reinterpret_cast<void**>(&second)), kSOk);
  EXPECT_EQ(second->Second(), 2);
  // The forwarding part answers for the whole object.
  IUnknown* identityFromFirst = nullptr;
  IUnknown* identityFromSecond = nullptr;
  ASSERT_EQ(first->QueryInterface(kIidIUnknown, reinterpret_cast<void**>(&identityFromFirst)), kSOk);
  ASSERT_EQ(second->QueryInterface(kIidIUnknown, reinterpret_cast<void**>(&identityFromSecond)), kSOk);
  EXPECT_EQ(identityFromFirst, identityFromSecond);

  // Starting from a non-null value shows that a failed query clears the out-pointer.
  void* missing = reinterpret_cast<void*>(1);
  EXPECT_EQ(first->QueryInterface(kIidIMissing, &missing), kENoInterface);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(first->QueryInterface(kIidIFirst, nullptr), kEPointer);

  ISecond* tearOff = nullptr;
  ISecond* tearOffAgain = nullptr;
  ASSERT_EQ(first->QueryInterface(kIidITearOff, reinterpret_cast<void**>(&tearOff)), kSOk);
  ASSERT_EQ(second->QueryInterface(kIidITearOff, reinterpret_cast<void**>(&tearOffAgain)), kSOk);
  EXPECT_EQ(tearOff, tearOffAgain);
  EXPECT_EQ(tearOff->Second(), 3);
  EXPECT_EQ(counters.tearOffsMade, 1);

  // Six references are held here: `first`, `second`, two identities and two on the one tear-off.
  // The five releases below leave 1, so the object must still exist.
  identityFromFirst->Release();
  identityFromSecond->Release();
  tearOff->Release();
  tearOffAgain->Release();
  second->Release();
  EXPECT_EQ(counters.objectsDeleted, 0);
  EXPECT_EQ(first->Release(), 0u);
  EXPECT_EQ(counters.objectsDeleted, 1);
  EXPECT_EQ(counters.tearOffsDeleted, 1);
}

TEST(ComObject, AnObjectAskedForAnInterfaceItLacksIsFreed) {
  Counters counters;
  void* object = nullptr;
  // The failed query adds no reference, so Hand's own release takes the count from 1 to 0 and
  // deletes the object.
  EXPECT_EQ(ComObject::Hand(new Sample(counters), kIidIMissing, &object), kENoInterface);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(counters.objectsDeleted, 1);
}

}  // namespace
}  // namespace zorvik
