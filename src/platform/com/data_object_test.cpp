/*
 * Tests global memory blocks, clipboard format numbers and the advise connection of a data object.
 * In the advise test a Group owns an AdviseDataObject, a RecordingAdviseSink is connected to it,
 * and a block sent through the group is checked by what the sink noted. Block counts and format
 * numbers are compared with values read in the same test, so what ran earlier in the process does
 * not matter.
 */
#include "platform/com/data_object.h"

#include <gtest/gtest.h>

#include <cstring>

#include "testing/captured_log.h"

namespace zorvik {
namespace {

TEST(GlobalMemory, BlocksAreZeroedSizedAndFreedAndStrangersAreRefused) {
  // Taken before the allocation, so the later checks measure this one block whatever else is
  // alive.
  const std::size_t before = GlobalLiveBlocks();
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 24);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(GlobalSize(block), 24u);
  auto* bytes = static_cast<std::uint8_t*>(GlobalLock(block));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::count(bytes, bytes + 24, 0), 24);
  GlobalUnlock(block);
  EXPECT_EQ(GlobalLiveBlocks(), before + 1);
  // Null means the block was freed; a refusal hands the handle back, as the check on the stranger
  // below expects.
  EXPECT_EQ(GlobalFree(block), nullptr);
  EXPECT_EQ(GlobalLiveBlocks(), before);

  test::CapturedLog log;
  // The address of a local variable never came from GlobalAlloc, so each call has to turn it down:
  // size 0, a null lock, and the same pointer back from GlobalFree.
  int stranger = 0;
  EXPECT_EQ(GlobalSize(&stranger), 0u);
  EXPECT_EQ(GlobalLock(&stranger), nullptr);
  EXPECT_EQ(GlobalFree(&stranger), &stranger);
  EXPECT_TRUE(log.Contains(u"GlobalFree: not a global memory block"));
}

TEST(ClipboardFormats, OneNumberPerNameWithoutRegardToCaseFrom0xC000) {
  const std::uint32_t first = RegisterClipboardFormat(u"ZorvikTestFormatA");
  const std::uint32_t second = RegisterClipboardFormat(u"ZorvikTestFormatB");
  EXPECT_GE(first, 0xC000u);
  // Numbers are given out in sequence, so this holds as long as nothing registers a new name
  // between the two calls.
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(RegisterClipboardFormat(u"zorviktestformata"), first);
  // 0 reports a refused name; it lies below 0xC000, so it cannot be mistaken for a registered
  // number.
  EXPECT_EQ(RegisterClipboardFormat(u""), 0u);
  EXPECT_EQ(RegisterClipboardFormat(nullptr), 0u);
}

// Each notification adds one element to every vector, so the same index in all three describes the
// same call.
class RecordingAdviseSink final : public ComObject, public ComPart<IAdviseSink> {
 public:
  RecordingAdviseSink() : ComPart<IAdviseSink>(this) {
    AddInterface(InterfaceId<IAdviseSink>::value, static_cast<IAdviseSink*>(this));
  }
  void OnDataChange(FORMATETC* format, STGMEDIUM* medium) override {
    formats.push_back(format->cfFormat);
    media.push_back(medium->tymed);
    // The size is read during the callback because the test frees the block once sending is done;
    // a stored handle would be stale by then.
    sizes.push_back(GlobalSize(medium->hGlobal));
  }
  void OnViewChange(std::uint32_t, std::int32_t) override {}
  void OnRename(IUnknown*) override {}
  void OnSave() override {}
  void OnClose() override {}
  std::vector<CLIPFORMAT> formats;
  std::vector<std::uint32_t> media;
  std::vector<std::size_t> sizes;
};

// The data object is a member that is given the group as its owner, while the group registers the
// interface. A pointer to `data` is therefore good only while the group lives.
class Group final : public ComObject {
 public:
  explicit Group(std::vector<std::uint32_t> formats) : data(this, std::move(formats)) {
    AddInterface(InterfaceId<IDataObject>::value, &data);
  }
  AdviseDataObject data;
};

TEST(AdviseDataObject, DAdviseKeepsOneHglobalSinkPerFormatAndRefusesTheRest) {
  const std::uint32_t kData = RegisterClipboardFormat(u"ZorvikTestData");
  const std::uint32_t kOther = RegisterClipboardFormat(u"ZorvikTestOther");
  auto* group = new Group({kData});
  group->AddRefObject();
  auto* sink = new RecordingAdviseSink();
  sink->AddRefObject();
  IDataObject& data = group->data;
  FORMATETC format{static_cast<CLIPFORMAT>(kData)};
  std::uint32_t connection = 0;

  struct Case {
    const char* name;
    CLIPFORMAT clipboardFormat;
    std::uint32_t tymed;
    bool nullSink;
    HRESULT expected;
  };
  // Each case is wrong in one respect only, so the result code tells which check refused it.
  const Case refused[] = {
      {"another format", static_cast<CLIPFORMAT>(kOther), TYMED_HGLOBAL, false, kDvEFormatEtc},
      {"a medium that is not HGLOBAL", static_cast<CLIPFORMAT>(kData), TYMED_FILE, false, kDvETymed},
      {"a null sink", static_cast<CLIPFORMAT>(kData), TYMED_HGLOBAL, true, kEPointer},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    FORMATETC asked{c.clipboardFormat, nullptr, DVASPECT_CONTENT, -1, c.tymed};
    EXPECT_EQ(data.DAdvise(&asked, 0, c.nullSink ? nullptr : static_cast<IAdviseSink*>(sink), &connection), c.expected);
    // A refused call must leave no sink behind, or the accepted call below would meet the advise
    // limit.
    EXPECT_EQ(group->data.Sink(kData), nullptr);
  }

  ASSERT_EQ(data.DAdvise(&format, 0, sink, &connection), kSOk);
  // The connection number is the format number itself, which works because a format has one sink
  // at most.
  EXPECT_EQ(connection, kData);
  EXPECT_EQ(data.DAdvise(&format, 0, sink, &connection), kConnectEAdviseLimit);
  HGLOBAL block = GlobalAlloc(GMEM_FIXED, 40);
  EXPECT_TRUE(group->data.Send(kData, block));
  EXPECT_FALSE(group->data.Send(kOther, block));
  // Sending leaves the block with the caller, who frees it after both calls.
  GlobalFree(block);
  EXPECT_EQ(sink->formats, std::vector<CLIPFORMAT>{static_cast<CLIPFORMAT>(kData)});
  EXPECT_EQ(sink->media, std::vector<std::uint32_t>{TYMED_HGLOBAL});
  EXPECT_EQ(sink->sizes, std::vector<std::size_t>{40});

  EXPECT_EQ(data.GetData(&format, nullptr), kENotImpl);
  EXPECT_EQ(data.DUnadvise(kOther), kOleENoConnection);
  EXPECT_EQ(data.DUnadvise(connection), kSOk);
  // The call before removed the connection, so the same number is now unknown.
  EXPECT_EQ(data.DUnadvise(connection), kOleENoConnection);
  sink->ReleaseObject();
  group->ReleaseObject();
}

}  // namespace
}  // namespace zorvik
