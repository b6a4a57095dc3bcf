/*
 * Compares stored archives byte for byte with literal expectations and loads them back, so that a
 * mistake made alike in storing and loading still shows. Two small classes, registered by static
 * objects, give the loader something to find by name and create. Classes and objects take their
 * indexes in the order they are met, so the expected bytes and the loading calls depend on the
 * exact order of the store calls. Damaged, shortened and wrong-mode archives must end in
 * CArchiveException, and the final test covers the lookup by name on which loading rests.
 */
#include "util/archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testing/captured_log.h"
#include "testing/test_files.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

using test::Bytes;
using test::Concat;
using test::Content;
using ::testing::ElementsAreArray;

// A small stored class: a number and, possibly, another object.
class CTestPoint : public CObject {
 public:
  static const CRuntimeClass classCTestPoint;
  // Loading makes the object empty through its class record and only then calls Serialize, so the
  // class needs a constructor without arguments.
  CTestPoint() = default;
  explicit CTestPoint(std::uint16_t x, std::shared_ptr<CObject> next = nullptr) : m_x(x), m_next(std::move(next)) {}
  const CRuntimeClass* GetRuntimeClass() const override { return &classCTestPoint; }
  // Both branches must keep the same order, number first and then object: the archive stores no
  // field names or lengths, so a swapped pair would be misread without any error of its own.
  // WriteObject and ReadObject run the next object's Serialize in turn, so a chain of points is
  // stored nested.
  void Serialize(CArchive& archive) override {
    if (archive.IsStoring()) {
      archive.WriteWord(m_x);
      archive.WriteObject(m_next.get());
    } else {
      m_x = archive.ReadWord();
      m_next = archive.ReadObject();
    }
  }
  std::uint16_t m_x = 0;
  // Shared, because several points may name the same object and the loader hands out one instance
  // for every reference to it.
  std::shared_ptr<CObject> m_next;
};
// The 1 is the schema written after the new-class tag; data carrying another number for this name
// is refused.
const CRuntimeClass CTestPoint::classCTestPoint{"CTestPoint", 1, &CreateRuntimeObject<CTestPoint>};
// Stands after the record it registers, since statics of one file are initialised in the order of
// their definitions.
const RuntimeClassRegistration pointRegistration(CTestPoint::classCTestPoint);

// Another class, of schema 0, holding nothing.
class CTestMark : public CObject {
 public:
  static const CRuntimeClass classCTestMark;
  const CRuntimeClass* GetRuntimeClass() const override { return &classCTestMark; }
};
// With no Serialize of its own, a mark adds no bytes after its class tag, which keeps index
// arithmetic in the tests simple.
const CRuntimeClass CTestMark::classCTestMark{"CTestMark", 0, &CreateRuntimeObject<CTestMark>};
const RuntimeClassRegistration markRegistration(CTestMark::classCTestMark);


// What precedes the first point in an archive: the new-class tag, schema 1, the name length 10 and
// the name. Later points have only the two-byte class tag.
const Bytes kPointClass = {0xFF, 0xFF, 0x01, 0x00, 0x0A, 0x00, 'C', 'T', 'e', 's', 't', 'P', 'o', 'i', 'n', 't'};

// Writing leaves the cursor behind the bytes, so it goes back to the start before an archive loads
// from there.
void Load(CByteBuffer& buffer, const Bytes& bytes) {
  buffer.Write(bytes.data(), bytes.size());
  buffer.Rewind();
}

TEST(Archive, ObjectsAreStoredWithTheirClassOnceAndByIndexAfterwards) {
  CByteBuffer buffer;
  CArchive archive(buffer, CArchive::store);
  auto first = std::make_shared<CTestPoint>(7);
  // Holds the first point as its next, so storing it must produce a reference instead of a second
  // copy. The archive knows objects by address, so they all stay alive while it is in use.
  CTestPoint second(9, first);
  archive.WriteObject(nullptr);
  archive.WriteObject(first.get());   // class 1, object 2
  archive.WriteObject(&second);       // object 3; its next is object 2
  archive.WriteObject(first.get());
  CTestMark mark;
  archive.WriteObject(&mark);         // class 4, object 5
  archive.WriteObject(&mark);
  EXPECT_THAT(Content(buffer), ElementsAreArray(Concat({
                                   {0x00, 0x00},
                                   kPointClass, {0x07, 0x00, 0x00, 0x00},
                                   {0x01, 0x80, 0x09, 0x00, 0x02, 0x00},
                                   {0x02, 0x00},
                                   {0xFF, 0xFF, 0x00, 0x00, 0x09, 0x00, 'C', 'T', 'e', 's', 't', 'M', 'a', 'r', 'k'},
                                   {0x05, 0x00},
                               })));

  buffer.Rewind();
  CArchive loader(buffer, CArchive::load);
  EXPECT_EQ(loader.ReadObject(), nullptr);
  const auto loadedFirst = loader.ReadObjectOf<CTestPoint>();
  const auto loadedSecond = loader.ReadObjectOf<CTestPoint>();
  ASSERT_TRUE(loadedFirst && loadedSecond);
  EXPECT_EQ(loadedFirst->m_x, 7);
  EXPECT_EQ(loadedSecond->m_x, 9);
  // Equal pointers, not just equal values: index 2 inside the second point must lead to the very
  // object loaded before.
  EXPECT_EQ(loadedSecond->m_next, loadedFirst);
  EXPECT_EQ(loader.ReadObject(), loadedFirst);
  const auto loadedMark = loader.ReadObjectOf<CTestMark>();
  ASSERT_TRUE(loadedMark);
  EXPECT_EQ(loader.ReadObject(), loadedMark);
  EXPECT_EQ(buffer.GetPosition(), buffer.GetWrittenLength());
}

// From index 0x7FFF on, references take the long form; both sides must agree on it.
TEST(Archive, IndexesBeyondTheShortFormRoundTrip) {
  CByteBuffer buffer;
  // Sized once and never grown, as the addresses identify the marks. Mark i gets index i + 2, so
  // the last one, 0x7FFF, gets 0x8001 and needs the long form.
  std::vector<CTestMark> marks(0x8000);
  {
    CArchive archive(buffer, CArchive::store);
    for (CTestMark& mark : marks) archive.WriteObject(&mark);  // class 1, objects 2 .. 0x8001
    const std::uint32_t before = buffer.GetLength();
    archive.WriteObject(&marks[0]);
    archive.WriteObject(&marks.back());
    CTestPoint point(3);
    archive.WriteObject(&point);  // a new class, index 0x8002
    CTestPoint another(4);
    archive.WriteObject(&another);  // that class again, by its long index
    // Two bytes for index 2, then six for index 0x8001 (0x7FFF and the u32), then the new-class
    // tag that opens the point: ten in all.
    const Bytes tail(buffer.GetData() + before, buffer.GetData() + before + 10);
    EXPECT_THAT(tail, ElementsAreArray(Bytes{0x02, 0x00, 0xFF, 0x7F, 0x01, 0x80, 0x00, 0x00, 0xFF, 0xFF}));
    // The second point in full: 0x7FFF, the u32 0x80008002 (class bit and index 0x8002), the
    // number 4 and a null next.
    const Bytes end(buffer.GetData() + buffer.GetLength() - 10, buffer.GetData() + buffer.GetLength());
    EXPECT_THAT(end, ElementsAreArray(Bytes{0xFF, 0x7F, 0x02, 0x80, 0x00, 0x80, 0x04, 0x00, 0x00, 0x00}));
  }
  buffer.Rewind();
  CArchive loader(buffer, CArchive::load);
  std::vector<std::shared_ptr<CObject>> loaded;
  for (std::size_t i = 0; i < marks.size(); ++i) loaded.push_back(loader.ReadObject());
  EXPECT_EQ(loader.ReadObject(), loaded.front());
  EXPECT_EQ(loader.ReadObject(), loaded.back());
  EXPECT_EQ(loader.ReadObjectOf<CTestPoint>()->m_x, 3);
  EXPECT_EQ(loader.ReadObjectOf<CTestPoint>()->m_x, 4);
  EXPECT_EQ(buffer.GetPosition(), buffer.GetWrittenLength());
}

// A count of 0xFFFE is the last to fit in two bytes. 0xFFFF itself has to go long, because as a
// short count it would be taken for the marker of the long form.
TEST(Archive, CountsAndTextsHaveTheirStoredForm) {
  struct Case {
    std::uint32_t count;
    Bytes bytes;
  } cases[] = {
      {0, {0x00, 0x00}},
      {0xFFFE, {0xFE, 0xFF}},
      {0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
      {0x10000, {0xFF, 0xFF, 0x00, 0x00, 0x01, 0x00}},
  };
  for (const Case& c : cases) {
    CByteBuffer buffer;
    CArchive(buffer, CArchive::store).WriteCount(c.count);
    EXPECT_THAT(Content(buffer), ElementsAreArray(c.bytes)) << c.count;
    buffer.Rewind();
    EXPECT_EQ(CArchive(buffer, CArchive::load).ReadCount(), c.count);
  }

  CByteBuffer buffer;
  CArchive archive(buffer, CArchive::store);
  archive.WriteString(u"ab");
  archive.WriteInt(-2);
  archive.WriteDouble(1.5);
  // The text is the prefix FF FE FF, the length 2 and two wide characters; -2 follows as
  // 0xFFFFFFFE and 1.5 as 0x3FF8000000000000, both low byte first.
  EXPECT_THAT(Content(buffer), ElementsAreArray(Bytes{0xFF, 0xFE, 0xFF, 0x02, 'a', 0, 'b', 0, 0xFE, 0xFF, 0xFF, 0xFF,
                                                      0, 0, 0, 0, 0, 0, 0xF8, 0x3F}));
  buffer.Rewind();
  CArchive loader(buffer, CArchive::load);
  EXPECT_EQ(loader.ReadString(), u"ab");
  EXPECT_EQ(loader.ReadInt(), -2);
  EXPECT_EQ(loader.ReadDouble(), 1.5);

  // Single-byte texts are read too.
  CByteBuffer narrow;
  // Without the FF prefix the first byte is the length, and each character takes one byte.
  Load(narrow, {0x02, 'o', 'k'});
  EXPECT_EQ(CArchive(narrow, CArchive::load).ReadString(), u"ok");
}

TEST(Archive, BadArchivesFailWithALogLine) {
  struct Case {
    const char* what;
    // Just enough bytes to reach the failure. The name of 64 has none of its characters here, so
    // it must be refused by its length, above the limit of 63, before the name is read; otherwise
    // the cause would be endOfFile.
    Bytes bytes;
    CArchiveException::Cause cause;
    const char16_t* logged;
  } cases[] = {
      {"unknown class", {0xFF, 0xFF, 0x00, 0x00, 0x05, 0x00, 'C', 'N', 'o', 'p', 'e'}, CArchiveException::badClass,
       u"unknown class 'CNope'"},
      {"other schema", {0xFF, 0xFF, 0x02, 0x00, 0x0A, 0x00, 'C', 'T', 'e', 's', 't', 'P', 'o', 'i', 'n', 't'},
       CArchiveException::badSchema, u"schema 2"},
      {"name too long", {0xFF, 0xFF, 0x00, 0x00, 0x40, 0x00}, CArchiveException::badClass, u"class name of 64"},
      {"object never read", {0x05, 0x00}, CArchiveException::badIndex, u"object reference 5"},
      {"class never read", {0x01, 0x80}, CArchiveException::badIndex, u"class reference 1"},
      {"class where an object belongs", Concat({kPointClass, {0, 0}, {0x01, 0x00}}), CArchiveException::badIndex,
       u"object reference 1"},
      {"object where a class belongs", Concat({kPointClass, {0, 0}, {0x02, 0x80}}), CArchiveException::badIndex,
       u"class reference 2"},
      {"wrong kind", {0xFF, 0xFF, 0x00, 0x00, 0x09, 0x00, 'C', 'T', 'e', 's', 't', 'M', 'a', 'r', 'k'},
       CArchiveException::badClass, u"'CTestMark' where another kind belongs"},
  };
  for (const Case& c : cases) {
    test::CapturedLog log;
    CByteBuffer buffer;
    Load(buffer, c.bytes);
    CArchive loader(buffer, CArchive::load);
    try {
      // The requested type matters only to the mark, which loads properly and is then refused; the
      // other cases fail inside ReadObject.
      loader.ReadObjectOf<CTestPoint>();
      ADD_FAILURE() << c.what << ": loaded";
    } catch (const CArchiveException& e) {
      EXPECT_EQ(e.m_cause, c.cause) << c.what;
    }
    EXPECT_TRUE(log.Contains(c.logged)) << c.what << "\n" << Utf16ToUtf8(log.Text());
  }
}

// The whole archive is 24 bytes of points, 12 of text and 6 of count, so the cuts run from 0 to
// 41. The count 70000 is above 65535 so that some cuts fall between its marker and its u32.
TEST(Archive, AnArchiveCutShortFailsAtEveryLength) {
  CByteBuffer whole;
  {
    CArchive archive(whole, CArchive::store);
    auto inner = std::make_shared<CTestPoint>(1);
    CTestPoint outer(2, inner);
    archive.WriteObject(&outer);
    archive.WriteString(u"tail");
    archive.WriteCount(70000);
  }
  const Bytes bytes = Content(whole);
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    test::CapturedLog log;
    CByteBuffer buffer;
    Load(buffer, Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length)));
    CArchive loader(buffer, CArchive::load);
    try {
      loader.ReadObject();
      loader.ReadString();
      loader.ReadCount();
      ADD_FAILURE() << "length " << length << " loaded";
    } catch (const CArchiveException& e) {
      // A shortened archive is correct up to its end, so no other cause may come up first.
      EXPECT_EQ(e.m_cause, CArchiveException::endOfFile) << length;
    }
    EXPECT_TRUE(log.Contains(u"Archive: the data ends")) << length;
  }
}

TEST(Archive, ReadsAndWritesKeepToTheArchiveMode) {
  test::CapturedLog log;
  CByteBuffer buffer;
  CArchive storing(buffer, CArchive::store);
  EXPECT_THROW(storing.ReadWord(), CArchiveException);
  CArchive loading(buffer, CArchive::load);
  EXPECT_THROW(loading.WriteWord(1), CArchiveException);
  // The refused write must throw before it touches the buffer.
  EXPECT_EQ(buffer.GetWrittenLength(), 0u);
}

TEST(RuntimeClass, ClassesAreFoundAndMadeByName) {
  const CRuntimeClass* found = FindRuntimeClass("CTestPoint");
  ASSERT_EQ(found, &CTestPoint::classCTestPoint);
  EXPECT_EQ(found->m_wSchema, 1);
  const std::unique_ptr<CObject> made = CreateObjectByClassName("CTestMark");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->GetRuntimeClass(), &CTestMark::classCTestMark);

  test::CapturedLog log;
  EXPECT_EQ(FindRuntimeClass("ctestpoint"), nullptr);  // names match exactly
  EXPECT_EQ(CreateObjectByClassName("CNothing"), nullptr);
  EXPECT_TRUE(log.Contains(u"No run-time class 'CNothing'"));
  // A local with a name already taken: the first registration has to stay, or the registry would
  // point to a dead object after this test.
  const CRuntimeClass impostor{"CTestMark", 0, nullptr};
  const RuntimeClassRegistration again(impostor);
  EXPECT_EQ(FindRuntimeClass("CTestMark"), &CTestMark::classCTestMark);
  EXPECT_TRUE(log.Contains(u"'CTestMark' is registered twice"));
}

}  // namespace
}  // namespace zorvik
