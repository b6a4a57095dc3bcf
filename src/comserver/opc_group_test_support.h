// Tests of the OPC DA group: a project with a few tags, the core library, the OPC server
// task's queue (its handler run by hand), a server object made by the class factory on the
// test's thread, and a sink that records what the server sends.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comserver/opc_group_object.h"
#include "comserver/opc_server_fields.h"
#include "comserver/opc_server_object.h"
#include "comserver/opc_server_task.h"
#include "core/core_test_support.h"
#include "platform/com/data_object.h"
#include "platform/com/opc_stream.h"
#include "platform/com/task_memory.h"
#include "platform/corelib/corelib.h"
#include "platform/corelib/tag_list.h"
#include "platform/win/clock.h"
#include "platform/win/thread.h"

namespace zorvik::test {

inline constexpr IID kIidOpcServer = InterfaceId<IOPCServer>::value;

// Asks `object` for another of its interfaces. A successful QueryInterface adds a reference, so
// the caller must Release the result; a refused interface gives null and nothing to release.
template <typename Interface>
Interface* Ask(IUnknown* object) {
  void* asked = nullptr;
  if (Failed(object->QueryInterface(InterfaceId<Interface>::value, &asked))) return nullptr;
  return static_cast<Interface*>(asked);
}

// One OnDataChange or OnReadComplete as the sink saw it.
struct SeenChange {
  // The vectors run in parallel: index i of each one describes the same item of the callback.
  OPCHANDLE clientGroup = 0;
  HRESULT masterQuality = kSOk;
  HRESULT masterError = kSOk;
  std::vector<OPCHANDLE> clientHandles;
  std::vector<std::u16string> values;  // each as text
  std::vector<VARTYPE> types;
  std::vector<std::uint16_t> qualities;
  std::vector<HRESULT> errors;
  std::uint32_t transactionId = 0;
};

// One OnWriteComplete as the sink saw it.
struct SeenWrite {
  // Index i of clientHandles and errors belongs to the same written item.
  std::uint32_t transactionId = 0;
  OPCHANDLE clientGroup = 0;
  HRESULT masterError = kSOk;
  std::vector<OPCHANDLE> clientHandles;
  std::vector<HRESULT> errors;
};

// One OPC DA 1.0 stream as the sink saw it.
struct SeenStream {
  std::uint32_t format = 0;
  // A copy of the bytes, so it stays readable after the client's medium is gone.
  std::vector<std::uint8_t> bytes;
};

// The value as text, converted into a separate VARIANT so that the server's own value stays as it
// was. A value with no text form gives "?" rather than a failure. A true VT_BOOL reads "-1", the
// number behind VARIANT_TRUE.
inline std::u16string VariantText(const VARIANT& value) {
  VARIANT text;
  VariantInit(&text);
  if (Failed(VariantChangeType(&text, &value, 0, VT_BSTR))) return u"?";
  std::u16string result(BstrView(text.bstrVal));
  VariantClear(&text);
  return result;
}

// A client's sink for both callbacks. `answer` is what OnDataChange returns; `during` runs
// inside it (a client's call back into the server).
class RecordingSink final : public ComObject, public ComPart<IOPCDataCallback>, public ComPart<IAdviseSink> {
 public:
  RecordingSink() : ComPart<IOPCDataCallback>(this), ComPart<IAdviseSink>(this) {
    // Both parts derive from IUnknown, so the cast has to name one of them. IUnknown is always
    // answered with the same part, because COM compares IUnknown pointers to tell whether two
    // interfaces belong to one object.
    AddInterface(kIidIUnknown, static_cast<IOPCDataCallback*>(this));
    AddInterface(InterfaceId<IOPCDataCallback>::value, static_cast<IOPCDataCallback*>(this));
    AddInterface(InterfaceId<IAdviseSink>::value, static_cast<IAdviseSink*>(this));
  }
  HRESULT OnDataChange(std::uint32_t transactionId, OPCHANDLE group, HRESULT quality, HRESULT error,
                       std::uint32_t count, OPCHANDLE* handles, VARIANT* values, std::uint16_t* qualities, FileTime*,
                       HRESULT* errors) override {
    {
      // The lock covers only the recording and is given up before `during` runs. That call may
      // enter the server and bring another callback to this sink on the same thread, and
      // std::mutex cannot be locked twice by one thread.
      std::lock_guard guard(lock);
      changes.push_back(Seen(transactionId, group, quality, error, count, handles, values, qualities, errors));
      order.push_back(transactionId);
    }
    if (during) during();
    return answer;
  }
  HRESULT OnReadComplete(std::uint32_t transactionId, OPCHANDLE group, HRESULT quality, HRESULT error,
                         std::uint32_t count, OPCHANDLE* handles, VARIANT* values, std::uint16_t* qualities,
                         FileTime*, HRESULT* errors) override {
    std::lock_guard guard(lock);
    reads.push_back(Seen(transactionId, group, quality, error, count, handles, values, qualities, errors));
    return kSOk;
  }
  HRESULT OnWriteComplete(std::uint32_t transactionId, OPCHANDLE group, HRESULT error, std::uint32_t count,
                          OPCHANDLE* handles, HRESULT* errors) override {
    std::lock_guard guard(lock);
    // The handle and error arrays are copied here, since they belong to the caller and are only
    // lent for the call.
    writes.push_back({transactionId, group, error, {handles, handles + count}, {errors, errors + count}});
    return kSOk;
  }
  HRESULT OnCancelComplete(std::uint32_t transactionId, OPCHANDLE) override {
    std::lock_guard guard(lock);
    cancels.push_back(transactionId);
    // The order of every completion, as ids: cancels and data changes together.
    order.push_back(transactionId);
    return kSOk;
  }

  // The IAdviseSink overload, told apart from the OPC callback by its parameters. The bytes are
  // copied while the global memory is locked, and the memory is unlocked before the sink's own
  // mutex is taken.
  void OnDataChange(FORMATETC* format, STGMEDIUM* medium) override {
    const auto* bytes = static_cast<const std::uint8_t*>(GlobalLock(medium->hGlobal));
    SeenStream seen{format->cfFormat, std::vector<std::uint8_t>(bytes, bytes + GlobalSize(medium->hGlobal))};
    GlobalUnlock(medium->hGlobal);
    std::lock_guard guard(lock);
    streams.push_back(std::move(seen));
  }
  void OnViewChange(std::uint32_t, std::int32_t) override {}
  void OnRename(IUnknown*) override {}
  void OnSave() override {}
  void OnClose() override {}

  // Copies one callback's parallel arrays into a SeenChange, reading `count` entries from each.
  // The braces fill the fields in their declared order, so a field moved in SeenChange must be
  // moved here too. The caller holds the lock.
  static SeenChange Seen(std::uint32_t transactionId, OPCHANDLE group, HRESULT quality, HRESULT error,
                         std::uint32_t count, const OPCHANDLE* handles, const VARIANT* values,
                         const std::uint16_t* qualities, const HRESULT* errors) {
    SeenChange seen{group, quality, error, {}, {}, {}, {}, {}, transactionId};
    for (std::uint32_t i = 0; i < count; ++i) {
      seen.clientHandles.push_back(handles[i]);
      seen.values.push_back(VariantText(values[i]));
      seen.types.push_back(values[i].vt);
      seen.qualities.push_back(qualities[i]);
      seen.errors.push_back(errors[i]);
    }
    return seen;
  }
  // Takes the lock itself, so it must not be called by code that already holds it.
  std::size_t ChangeCount() {
    std::lock_guard guard(lock);
    return changes.size();
  }

  // Guards the recorded vectors. `answer` and `during` are read without it, so set them before a
  // callback can arrive.
  std::mutex lock;
  std::vector<SeenChange> changes;
  std::vector<SeenChange> reads;
  std::vector<SeenWrite> writes;
  std::vector<std::uint32_t> cancels;
  std::vector<std::uint32_t> order;
  std::vector<SeenStream> streams;
  HRESULT answer = kSOk;
  std::function<void()> during;
};

// Tests derive from this fixture, add groups and items through its helpers, and then call Deliver
// or Cycle to make the server act. Queued messages wait until then, and clock_ is the manual clock
// in force meanwhile.
class OpcGroupTest : public CoreTaskTest {
 protected:
  static constexpr std::uint32_t kStartTick = 100000;

  void SetUp() override {
    // The settings file is written before the base SetUp, so that it is already in place when the
    // core starts.
    WriteFileText(coreSettings(), "[LogDebug]\r\nCategory9=1\r\n[Period]\r\nOPCServer=200\r\n");
    CoreTaskTest::SetUp();
    library_.LoadTagList(ParseTagList(u"Level Real\nCount Integer\nFlag Boolean\nText String\n"));
    // Makes the queue that the items' tag-change messages are posted to. Its id must be in
    // OpcServer() before an item is armed, because the message record is built from it.
    taskId_ = CVTaskInit(u"OPCSERVER", 0, CurrentThreadId());
    ASSERT_GE(taskId_, 0);
    task_ = std::make_unique<COPCServerTask>();
    OpcServer().taskId = taskId_;
    OpcServer().period = 200;
    OpcServer().quarantineTime = 120000;
    OpcServer().callbackTimeout = 10000;
    OpcServer().maxPendingRequests = 1000;
    // Counted before the server object exists, so TearDown can demand the same number once all is
    // released.
    blocks_ = TaskMemoryLiveBlocks();
    auto* factory = new COPCServerClassFactory();
    // The test holds its own reference to the factory across CreateInstance and then drops it; the
    // server lives on through the reference in server_.
    factory->AddRef();
    ASSERT_EQ(factory->CreateInstance(nullptr, InterfaceId<IOPCServer>::value, reinterpret_cast<void**>(&server_)),
              kSOk);
    factory->Release();
  }
  // Groups go first, then the server, and only then are the live objects and task memory blocks
  // checked. A reference or an array that a test forgot to release therefore shows up here. The
  // task id becomes -1 before the queue ends, the value at which COPCItemObject::Disarm leaves the
  // queue alone.
  void TearDown() override {
    for (IUnknown* group : groups_) group->Release();
    if (server_ != nullptr) server_->Release();
    EXPECT_TRUE(ServerObjects().empty());
    EXPECT_EQ(TaskMemoryLiveBlocks(), blocks_);
    OpcServer().taskId = -1;
    task_.reset();
    CVTaskEnd(taskId_);
    CoreTaskTest::TearDown();
  }

  // The server object made last. It needs at least one live server, since back() of an empty list
  // is undefined.
  COPCServerObject& Object() const { return *ServerObjects().back(); }

  // A group of the server, held by the test until its end.
  IUnknown* AddGroup(const char16_t* name, bool active = true, std::uint32_t rate = 200) {
    IUnknown* group = nullptr;
    OPCHANDLE handle = 0;
    std::uint32_t revised = 0;
    EXPECT_TRUE(Succeeded(server_->AddGroup(name, active ? 1 : 0, rate, 77, nullptr, nullptr, 1033, &handle,
                                            &revised, kIidIUnknown, &group)));
    // TearDown releases this reference, so a test that wants its own must AddRef.
    groups_.push_back(group);
    return group;
  }
  // The downcast is valid only for the pointer AddGroup returns: it was asked for as IUnknown,
  // which must be the ComPart<IUnknown> part of the group. A pointer to another interface of the
  // group would give a wrong address.
  COPCGroupObject& GroupOf(IUnknown* group) const {
    return *static_cast<COPCGroupObject*>(static_cast<ComPart<IUnknown>*>(group));
  }

  struct ItemSpec {
    const char16_t* id;
    VARTYPE requested = VT_EMPTY;
    bool active = true;
  };
  struct AddResult {
    // When the call hands out no arrays, only `result` is set and the vectors stay empty.
    HRESULT result;
    std::vector<OPCHANDLE> handles;
    std::vector<VARTYPE> canonical;
    std::vector<HRESULT> errors;
  };
  // Adds the items, or with `validate` only has them checked by ValidateItems. Client handles are
  // given out as 1, 2, 3 in the order of `specs`, so a callback's handle 2 means the second spec.
  AddResult AddItems(IUnknown* group, std::initializer_list<ItemSpec> specs, bool validate = false) {
    std::vector<OPCITEMDEF> definitions;
    OPCHANDLE client = 1;
    for (const ItemSpec& spec : specs) {
      OPCITEMDEF definition;
      definition.szItemID = const_cast<char16_t*>(spec.id);
      definition.bActive = spec.active ? 1 : 0;
      definition.hClient = client++;
      definition.vtRequestedDataType = spec.requested;
      definitions.push_back(definition);
    }
    IOPCItemMgt* items = Ask<IOPCItemMgt>(group);
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    AddResult added;
    added.result = validate ? items->ValidateItems(static_cast<std::uint32_t>(definitions.size()),
                                                   definitions.data(), 0, &results, &errors)
                            : items->AddItems(static_cast<std::uint32_t>(definitions.size()), definitions.data(),
                                              &results, &errors);
    items->Release();
    if (results != nullptr) {
      // The two arrays are parallel to the definitions. The access rights are expected in each
      // entry, whatever its error.
      for (std::size_t i = 0; i < definitions.size(); ++i) {
        added.handles.push_back(results[i].hServer);
        added.canonical.push_back(results[i].vtCanonicalDataType);
        added.errors.push_back(errors[i]);
        EXPECT_EQ(results[i].dwAccessRights, 3u);
      }
    }
    // Both arrays are task memory owned by the caller; one left behind would upset the block count
    // in TearDown.
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    return added;
  }

  // What the task's cycle does: its messages, then every group's update.
  void Deliver() {
    TaskMessage message;
    // Runs until the queue is empty, so a message posted while another is handled is delivered in
    // the same call.
    while (CVGetMessage(message, taskId_) != 0)
      task_->TaskProc(message.sourceTask, message.messageId, message.wParam, message.lParam);
  }
  void Cycle() {
    Deliver();
    // The same 200 that SetUp stores as the server's period.
    UpdateServerObjects(200);
  }

  // The lookup's result is not checked, so `name` must be a tag of the list loaded in SetUp.
  static TagAddressKey Key(const char16_t* name) {
    TagAddressKey key;
    DBGetVar(key, name);
    return key;
  }

  // Declared before scopedClock_, which refers to it: members are built in this order and
  // destroyed in reverse, so the clock outlives its user.
  ManualClock clock_{kStartTick};
  ScopedClock scopedClock_{clock_};
  int taskId_ = -1;
  std::unique_ptr<COPCServerTask> task_;
  IOPCServer* server_ = nullptr;
  std::vector<IUnknown*> groups_;
  std::size_t blocks_ = 0;
};

// A sink advised on a group's IOPCDataCallback point.
inline std::uint32_t AdviseCallback(IUnknown* group, IUnknown* sink) {
  auto* container = Ask<IConnectionPointContainer>(group);
  IConnectionPoint* point = nullptr;
  EXPECT_EQ(container->FindConnectionPoint(InterfaceId<IOPCDataCallback>::value, &point), kSOk);
  std::uint32_t cookie = 0;
  EXPECT_EQ(point->Advise(sink, &cookie), kSOk);
  point->Release();
  container->Release();
  return cookie;
}

}  // namespace zorvik::test
