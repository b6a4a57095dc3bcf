/*
 * Exercises a group the way a client does: items are added and settings changed through the COM
 * interfaces, tags are written through the tag functions, and a RecordingSink collects what is
 * sent. The tests control the time: clock_.Advance moves the tick and Cycle lets the task run, so
 * a rate elapses exactly when a test wants it to. The task's Period is 200, hence the steps of
 * 200. Arrays handed out by a call are freed by the test as a client would, their strings and
 * VARIANTs first.
 */
#include "comserver/opc_group_object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "comserver/opc_group_test_support.h"
#include "comserver/opc_item_id.h"
#include "platform/corelib/tag_database.h"
#include "platform/win/locale_info.h"

namespace zorvik {
namespace {

using test::AdviseCallback;
using test::Ask;
using test::OpcGroupTest;
using test::RecordingSink;

constexpr IID kIidEnumAttributes = InterfaceId<IEnumOPCItemAttributes>::value;

// Runs the IDs one at a time through AddItems and compares the slot's error with the result of the
// call. The accepted spellings show that the path may be left out, that letter case does not
// matter and that blanks around a name are ignored.
TEST_F(OpcGroupTest, ItemIdsNameATagOrAreRefused) {
  IUnknown* group = AddGroup(u"G");
  const struct {
    const char16_t* id;
    HRESULT error;
  } cases[] = {
      {u"Shared Tags.Level", kSOk},  {u"*Root*.level", kSOk},         {u" Level ", kSOk},
      {u"Level", kSOk},              {u"Foo Bar.Level", OPC_E_INVALIDITEMID}, {u"", OPC_E_INVALIDITEMID},
      {u"Base Tags", OPC_E_INVALIDITEMID}, {u"Nothing", OPC_E_INVALIDITEMID},
  };
  for (const auto& test : cases) {
    const AddResult added = AddItems(group, {{test.id}});
    EXPECT_EQ(added.errors.at(0), test.error) << Utf16ToUtf8(test.id);
    EXPECT_EQ(added.result, test.error == kSOk ? kSOk : kSFalse);
    if (test.error == kSOk) {
      // The accepted spellings lead to the same tag, yet each call makes a new item with its own
      // handle.
      EXPECT_EQ(GroupOf(group).FindItem(added.handles[0])->m_tag, Key(u"Level"));
      EXPECT_EQ(added.canonical[0], VT_R8);
    } else {
      // A refused definition has no item behind it, so its handle stays 0, a number that NewItem
      // does not give out.
      EXPECT_EQ(added.handles[0], 0u);
      EXPECT_EQ(added.canonical[0], VT_EMPTY);
    }
  }
  // The branches of the tree are item IDs only where branches are asked for.
  std::u16string name = u"x";
  TagAddressKey key;
  // The name held x before this call, so the check after it shows that ParseItemID wrote to it.
  EXPECT_TRUE(ParseItemID(u"System Tags", name, key, false));
  EXPECT_EQ(name, u"");
  EXPECT_TRUE(ParseItemID(u"  ", name, key, false));

  // Adding tests the requested type before the ID; validating the ID before the type.
  const VARTYPE array = VT_ARRAY | VT_I4;
  // An unknown name and an array type are both wrong here, so the error returned tells which test
  // ran first. The third call has a good name and shows that validation does get to the type.
  EXPECT_EQ(AddItems(group, {{u"Nothing", array}}).errors, std::vector<HRESULT>{OPC_E_BADTYPE});
  EXPECT_EQ(AddItems(group, {{u"Nothing", array}}, true).errors, std::vector<HRESULT>{OPC_E_INVALIDITEMID});
  EXPECT_EQ(AddItems(group, {{u"Count", array}}, true).errors, std::vector<HRESULT>{OPC_E_BADTYPE});
  // One tag of each kind shows the canonical types that validation reports. The handles are 0
  // because no item is made.
  const AddResult valid = AddItems(group, {{u"Flag"}, {u"Count"}, {u"Level"}, {u"Text"}}, true);
  EXPECT_EQ(valid.result, kSOk);
  EXPECT_EQ(valid.canonical, (std::vector<VARTYPE>{VT_BOOL, VT_I4, VT_R8, VT_BSTR}));
  EXPECT_EQ(valid.handles, (std::vector<OPCHANDLE>{0, 0, 0, 0}));
  EXPECT_EQ(GroupOf(group).Items().size(), 4u);  // the four good IDs above; validating adds none

  // A null ID: in its slot, or E_FAIL for the whole call when it is the last.
  const AddResult nullFirst = AddItems(group, {{nullptr}, {u"Count"}});
  EXPECT_EQ(nullFirst.errors, (std::vector<HRESULT>{OPC_E_INVALIDITEMID, kSOk}));
  EXPECT_EQ(AddItems(group, {{u"Count"}, {nullptr}}).result, kEFail);
}

// Handles are counted by the group and not by the server, so both groups give out 1. Both also
// watch Level; the first message taken after the write is expected to belong to the group whose
// item was armed first.
TEST_F(OpcGroupTest, ItemServerHandlesCountUpPerGroupAndArmTheTag) {
  IUnknown* first = AddGroup(u"A");
  IUnknown* second = AddGroup(u"B");
  const AddResult a = AddItems(first, {{u"Level"}, {u"Count"}});
  const AddResult b = AddItems(second, {{u"Level"}});
  EXPECT_EQ(a.handles, (std::vector<OPCHANDLE>{1, 2}));
  EXPECT_EQ(b.handles, (std::vector<OPCHANDLE>{1}));
  EXPECT_TRUE(GroupOf(first).FindItem(1)->IsArmed());

  // The item's message carries its id, which the task looks up.
  CVWriteDouble(Key(u"Level"), 5, -1);
  TaskMessage message;
  ASSERT_NE(CVGetMessage(message, taskId_), 0);
  EXPECT_EQ(message.messageId, kItemChangedMessage);
  EXPECT_EQ(COPCItemObject::FindByMessageId(message.lParam)->Group(), &GroupOf(first));
}

// The group has one active and one inactive item, which shows that SetState marks the active one
// and leaves the other alone.
TEST_F(OpcGroupTest, GroupStateDeadbandRateActivationAndGetState) {
  IUnknown* group = AddGroup(u"State", false, 1000);
  auto* state = Ask<IOPCGroupStateMgt>(group);
  COPCGroupObject& made = GroupOf(group);
  const AddResult added = AddItems(group, {{u"Level"}, {u"Count", VT_EMPTY, false}});
  // Adding the item has already marked it. Without clearing the mask, the kChangedForAll checked
  // later would prove nothing.
  made.FindItem(added.handles[0])->m_changeMask = 0;

  // A bad deadband changes nothing, not even the rate given with it.
  std::uint32_t rate = 250;
  std::uint32_t revised = 0;
  float deadband = 100.5f;
  int active = 1;
  // An invented start of a quarantine. The refused SetState still ends it, because EndQuarantine
  // runs before the arguments are checked.
  Object().m_quarantineTick = 9;
  EXPECT_EQ(state->SetState(&rate, &revised, &active, nullptr, &deadband, nullptr, nullptr), kEInvalidArg);
  EXPECT_EQ(Object().m_quarantineTick, 0u);
  EXPECT_EQ(made.m_updateRate, 1000u);
  EXPECT_FALSE(made.m_active);

  // 250 with a Period of 200 stores 400; activating resends the active items' values.
  deadband = 12.5f;
  std::int32_t bias = -120;
  LCID lcid = 1031;
  OPCHANDLE client = 55;
  // The group turns active here, so its last update is dated back by the new rate of 400 and not
  // by the former 1000. That depends on SetState storing the rate before it handles the flag.
  EXPECT_EQ(state->SetState(&rate, &revised, &active, &bias, &deadband, &lcid, &client), OPC_S_UNSUPPORTEDRATE);
  EXPECT_EQ(revised, 400u);
  EXPECT_TRUE(made.m_active);
  EXPECT_EQ(made.m_lastUpdateTick, kStartTick - 400);
  EXPECT_EQ(made.FindItem(added.handles[0])->m_changeMask, kChangedForAll);
  EXPECT_EQ(made.FindItem(added.handles[1])->m_changeMask, 0);

  std::uint32_t gotRate = 0;
  int gotActive = 0;
  char16_t* name = nullptr;
  std::int32_t gotBias = 0;
  float gotDeadband = 0;
  LCID gotLcid = 0;
  OPCHANDLE gotClient = 0;
  OPCHANDLE gotServer = 0;
  ASSERT_EQ(state->GetState(&gotRate, &gotActive, &name, &gotBias, &gotDeadband, &gotLcid, &gotClient, &gotServer),
            kSOk);
  EXPECT_EQ(gotRate, 400u);
  EXPECT_EQ(gotActive, 1);
  EXPECT_EQ(std::u16string(name), u"State");
  EXPECT_EQ(gotBias, -120);
  EXPECT_EQ(gotDeadband, 12.5f);
  EXPECT_EQ(gotLcid, 1031u);
  EXPECT_EQ(gotClient, 55u);
  EXPECT_EQ(gotServer, made.ServerHandle());
  CoTaskMemFree(name);
  // One null among the eight pointers is enough to refuse the call.
  EXPECT_EQ(state->GetState(&gotRate, &gotActive, nullptr, &gotBias, &gotDeadband, &gotLcid, &gotClient, &gotServer),
            kEInvalidArg);
  state->Release();
}

// Renaming a group to the name it has is accepted, as SetName compares that before it looks for
// duplicates; the name of another group is refused.
TEST_F(OpcGroupTest, SetNameAndCloneGroup) {
  IUnknown* first = AddGroup(u"First");
  AddGroup(u"Second");
  auto* state = Ask<IOPCGroupStateMgt>(first);
  EXPECT_EQ(state->SetName(u"First"), kSOk);
  EXPECT_EQ(state->SetName(u""), kEInvalidArg);
  EXPECT_EQ(state->SetName(nullptr), kEInvalidArg);
  EXPECT_EQ(state->SetName(u"Second"), OPC_E_DUPLICATENAME);
  EXPECT_EQ(state->SetName(u"Renamed"), kSOk);
  EXPECT_EQ(GroupOf(first).Name(), u"Renamed");

  // The clone: inactive, the same items under new handles, each armed and to be sent.
  const AddResult added = AddItems(first, {{u"Level", VT_BSTR}, {u"Count", VT_EMPTY, false}});
  IOPCItemMgt* itemMgt = Ask<IOPCItemMgt>(first);
  OPCHANDLE firstHandle = added.handles[0];
  HRESULT* errors = nullptr;
  ASSERT_EQ(itemMgt->RemoveItems(1, &firstHandle, &errors), kSOk);  // handles of the clone start again
  CoTaskMemFree(errors);
  // Level returns with handle 3, behind Count with 2. The clone counts from 1 and gives the same
  // two items the handles 1 and 2, which the checks below tell apart.
  const AddResult again = AddItems(first, {{u"Level", VT_BSTR}});
  itemMgt->Release();

  IUnknown* clone = nullptr;
  EXPECT_EQ(state->CloneGroup(u"", kIidIUnknown, &clone), kEInvalidArg);
  EXPECT_EQ(state->CloneGroup(u"Second", kIidIUnknown, &clone), OPC_E_DUPLICATENAME);
  // The name Copy is free, so the call gets as far as QueryInterface and fails there. The server
  // must still have two groups, because a clone joins it after that query.
  EXPECT_EQ(state->CloneGroup(u"Copy", InterfaceId<IOPCServer>::value, &clone), kENoInterface);
  EXPECT_EQ(Object().Groups().size(), 2u);
  ASSERT_EQ(state->CloneGroup(u"Copy", kIidIUnknown, &clone), kSOk);
  groups_.push_back(clone);
  const COPCGroupObject& copy = GroupOf(clone);
  EXPECT_EQ(Object().Groups().back(), &copy);
  EXPECT_EQ(copy.Name(), u"Copy");
  EXPECT_FALSE(copy.m_active);
  EXPECT_EQ(copy.m_clientHandle, 77u);
  ASSERT_EQ(copy.Items().size(), 2u);
  const COPCItemObject& count = *copy.Items()[0];
  const COPCItemObject& level = *copy.Items()[1];
  EXPECT_EQ(count.ServerHandle(), 1u);
  EXPECT_EQ(level.ServerHandle(), 2u);
  EXPECT_NE(GroupOf(first).FindItem(again.handles[0])->ServerHandle(), level.ServerHandle());
  EXPECT_EQ(level.m_itemId, u"Level");
  EXPECT_EQ(level.m_requestedType, VT_BSTR);
  EXPECT_EQ(level.m_canonicalType, VT_R8);
  // The AddItems helper numbers the client handles from 1 in each call, and Level was alone in its
  // second one.
  EXPECT_EQ(level.m_clientHandle, 1u);
  EXPECT_TRUE(level.IsArmed());
  EXPECT_EQ(level.m_changeMask, kChangedForAll);
  EXPECT_FALSE(count.m_active);
  EXPECT_EQ(count.m_changeMask, 0);

  // A group removed while in use has no name to change.
  EXPECT_EQ(server_->RemoveGroup(GroupOf(first).ServerHandle(), 0), OPC_S_INUSE);
  // The test still holds the state interface, so the group object lives on although its server has
  // given it up.
  EXPECT_EQ(state->SetName(u"Back"), kEFail);
  state->Release();
}

// The handle 999 stands between two good ones in these calls, which shows that the item after it
// is still served and that parallel arrays are read by position.
TEST_F(OpcGroupTest, ItemStateWithHandlesNoItemHas) {
  IUnknown* group = AddGroup(u"G");
  COPCGroupObject& made = GroupOf(group);
  const AddResult added = AddItems(group, {{u"Level"}, {u"Count"}});
  auto* items = Ask<IOPCItemMgt>(group);
  OPCHANDLE mixed[] = {added.handles[0], 999, added.handles[1]};
  HRESULT* errors = nullptr;

  // A nonzero value, so that the reset by SetActiveState can be seen. It takes place although the
  // call returns S_FALSE.
  made.m_lastUpdateTick = 5;
  ASSERT_EQ(items->SetActiveState(3, mixed, 0, &errors), kSFalse);
  EXPECT_EQ(std::vector<HRESULT>(errors, errors + 3), (std::vector<HRESULT>{kSOk, OPC_E_INVALIDHANDLE, kSOk}));
  CoTaskMemFree(errors);
  EXPECT_FALSE(made.Items()[0]->m_active);
  EXPECT_EQ(made.Items()[0]->m_changeMask, 0);
  EXPECT_EQ(made.m_lastUpdateTick, 0u);

  // A tag change of an inactive item leaves its mask.
  CVWriteDouble(Key(u"Level"), 8, -1);
  Deliver();
  EXPECT_EQ(made.Items()[0]->m_changeMask, 0);

  ASSERT_EQ(items->SetActiveState(3, mixed, 1, &errors), kSFalse);
  CoTaskMemFree(errors);
  EXPECT_EQ(made.Items()[0]->m_changeMask, kChangedForAll);

  OPCHANDLE clients[] = {10, 11, 12};
  ASSERT_EQ(items->SetClientHandles(3, mixed, clients, &errors), kSFalse);
  CoTaskMemFree(errors);
  // The second item of the group is in slot 2 of the call and takes 12. The 11 went with the
  // unknown handle and is dropped.
  EXPECT_EQ(made.Items()[1]->m_clientHandle, 12u);

  VARTYPE types[] = {VT_BSTR, VT_I4, VT_ARRAY | VT_R8};
  // Cleared so that the mark made by SetDatatypes can be seen.
  made.Items()[0]->m_changeMask = 0;
  ASSERT_EQ(items->SetDatatypes(3, mixed, types, &errors), kSFalse);
  EXPECT_EQ(std::vector<HRESULT>(errors, errors + 3),
            (std::vector<HRESULT>{kSOk, OPC_E_INVALIDHANDLE, OPC_E_BADTYPE}));
  CoTaskMemFree(errors);
  EXPECT_EQ(made.Items()[0]->m_requestedType, VT_BSTR);
  EXPECT_EQ(made.Items()[0]->m_changeMask, kChangedForAll);
  // The array type was refused for this item, so the type it was added with is still there.
  EXPECT_EQ(made.Items()[1]->m_requestedType, VT_EMPTY);
  items->Release();
}

// Writing two armed tags queues two messages. After one item is removed the queue holds one, so
// the message went with its item. The message ID is kept aside to check that the lookup no longer
// finds the item.
TEST_F(OpcGroupTest, RemoveItemsDisarmsAndDropsTheQueuedMessages) {
  IUnknown* group = AddGroup(u"G");
  const AddResult added = AddItems(group, {{u"Level"}, {u"Count"}});
  const std::intptr_t levelMessage = GroupOf(group).FindItem(added.handles[0])->MessageId();
  CVWriteDouble(Key(u"Level"), 1, -1);
  CVWriteInt(Key(u"Count"), 1, -1);
  ASSERT_EQ(CVGetNumMessages(taskId_), 2);

  auto* items = Ask<IOPCItemMgt>(group);
  OPCHANDLE handles[] = {added.handles[0], 4242};
  HRESULT* errors = nullptr;
  ASSERT_EQ(items->RemoveItems(2, handles, &errors), kSFalse);
  EXPECT_EQ(std::vector<HRESULT>(errors, errors + 2), (std::vector<HRESULT>{kSOk, OPC_E_INVALIDHANDLE}));
  CoTaskMemFree(errors);
  EXPECT_EQ(CVGetNumMessages(taskId_), 1);  // the Count item's
  EXPECT_EQ(COPCItemObject::FindByMessageId(levelMessage), nullptr);
  CVWriteDouble(Key(u"Level"), 2, -1);
  EXPECT_EQ(CVGetNumMessages(taskId_), 1);  // no longer armed

  // A message that arrives after its item went finds nothing.
  task_->TaskProc(-1, kItemChangedMessage, 0, levelMessage);
  // The handle removed above is unknown by now, so the same call gives S_FALSE and Count stays as
  // the one item.
  EXPECT_EQ(items->RemoveItems(1, handles, &errors), kSFalse);
  CoTaskMemFree(errors);
  EXPECT_EQ(GroupOf(group).Items().size(), 1u);
  items->Release();
}

// The list is taken when the enumerator is made: Flag is added before the first Next and still
// does not appear.
TEST_F(OpcGroupTest, TheItemEnumeratorListsASnapshot) {
  IUnknown* group = AddGroup(u"G");
  AddItems(group, {{u"Level", VT_BSTR}, {u"Count", VT_EMPTY, false}});
  auto* items = Ask<IOPCItemMgt>(group);
  IUnknown* made = nullptr;
  EXPECT_EQ(items->CreateEnumerator(InterfaceId<IEnumString>::value, &made), kEInvalidArg);
  ASSERT_EQ(items->CreateEnumerator(kIidEnumAttributes, &made), kSOk);
  AddItems(group, {{u"Flag"}});
  auto* enumerator = reinterpret_cast<IEnumOPCItemAttributes*>(made);
  OPCITEMATTRIBUTES* records = nullptr;
  std::uint32_t fetched = 0;
  // Five records are asked for and two exist, so the result is S_FALSE; S_OK would say that the
  // full number was delivered.
  ASSERT_EQ(enumerator->Next(5, &records, &fetched), kSFalse);
  ASSERT_EQ(fetched, 2u);
  EXPECT_EQ(std::u16string(records[0].szItemID), u"Level");
  EXPECT_EQ(std::u16string(records[0].szAccessPath), u"");
  EXPECT_EQ(records[0].vtRequestedDataType, VT_BSTR);
  EXPECT_EQ(records[0].vtCanonicalDataType, VT_R8);
  EXPECT_EQ(records[0].hServer, 1u);
  EXPECT_EQ(records[0].hClient, 1u);
  // OPC_READABLE is 1 and OPC_WRITEABLE is 2, together 3.
  EXPECT_EQ(records[0].dwAccessRights, 3u);
  EXPECT_EQ(records[1].bActive, 0);
  // The strings of a record are allocations of their own and must go before the array that points
  // to them.
  for (std::uint32_t i = 0; i < fetched; ++i) {
    CoTaskMemFree(records[i].szItemID);
    CoTaskMemFree(records[i].szAccessPath);
  }
  CoTaskMemFree(records);
  // At the end Next gives a null array and Skip reports S_FALSE. After Reset there are items ahead
  // again, so a Skip of 1 succeeds.
  EXPECT_EQ(enumerator->Next(1, &records, &fetched), kSFalse);
  EXPECT_EQ(records, nullptr);
  EXPECT_EQ(enumerator->Skip(1), kSFalse);
  enumerator->Reset();
  EXPECT_EQ(enumerator->Skip(1), kSOk);
  enumerator->Release();

  // An empty group enumerates nothing, and S_OK.
  IUnknown* empty = AddGroup(u"Empty");
  auto* emptyItems = Ask<IOPCItemMgt>(empty);
  ASSERT_EQ(emptyItems->CreateEnumerator(kIidEnumAttributes, &made), kSOk);
  made->Release();
  emptyItems->Release();
  items->Release();
}

// One read: written goes into the tag as text, and the rest but requested says what must come
// back. When VT_EMPTY is requested, or when the conversion fails, type is the canonical type of
// the tag.
struct ReadCase {
  const char16_t* tag;
  const char16_t* written;
  VARTYPE requested;
  VARTYPE type;
  const char16_t* value;  // as text in the user's form
  HRESULT error;
};

// The decimal comma shows that a real read as text follows the user's form. A real read as an
// integer is cut toward zero, 3.7 to 3 and -3.7 to -3, and a true flag has the text -1.
TEST_F(OpcGroupTest, SynchronousReadsConvertAsTheClientAsks) {
  SetUserLocaleOverride(u",", u"");
  const ReadCase cases[] = {
      {u"Level", u"3.7", VT_I4, VT_I4, u"3", kSOk},
      {u"Level", u"-3.7", VT_I4, VT_I4, u"-3", kSOk},
      {u"Level", u"3.7", VT_R8, VT_R8, u"3,7", kSOk},
      {u"Level", u"3.7", VT_BSTR, VT_BSTR, u"3,7", kSOk},
      {u"Level", u"1e300", VT_I4, VT_R8, u"1E+300", kDispEOverflow},
      {u"Flag", u"1", VT_EMPTY, VT_BOOL, u"-1", kSOk},
      {u"Count", u"42", VT_EMPTY, VT_I4, u"42", kSOk},
      {u"Count", u"42", VT_R8, VT_R8, u"42", kSOk},
      {u"Text", u"abc", VT_EMPTY, VT_BSTR, u"abc", kSOk},
      {u"Text", u"abc", VT_I4, VT_BSTR, u"abc", kDispETypeMismatch},
  };
  char16_t name[] = u"R0";
  for (const ReadCase& test : cases) {
    // Gives each case a group name of its own: R1, R2 and so on. The tenth is R with a colon, the
    // character after 9, which serves just as well.
    ++name[1];
    IUnknown* group = AddGroup(name);
    const AddResult added = AddItems(group, {{test.tag, test.requested}});
    ASSERT_EQ(added.errors.at(0), kSOk);
    CVWriteString(Key(test.tag), test.written, -1);
    // A known quality on the tag makes the 0 of a failed read stand out as the work of the read.
    CVSetQuality(Key(test.tag), 192, -1);
    auto* io = Ask<IOPCSyncIO>(group);
    OPCHANDLE handle = added.handles[0];
    OPCITEMSTATE* states = nullptr;
    HRESULT* errors = nullptr;
    const std::string label = Utf16ToUtf8(std::u16string(test.tag) + u" " + test.written);
    ASSERT_EQ(io->Read(OPC_DS_CACHE, 1, &handle, &states, &errors), test.error == kSOk ? kSOk : kSFalse) << label;
    EXPECT_EQ(errors[0], test.error) << label;
    EXPECT_EQ(states[0].hClient, 1u);
    EXPECT_EQ(states[0].vDataValue.vt, test.type) << label;
    EXPECT_EQ(test::VariantText(states[0].vDataValue), test.value) << label;
    EXPECT_EQ(states[0].wQuality, test.error == kSOk ? 192 : 0) << label;
    VariantClear(&states[0].vDataValue);
    CoTaskMemFree(states);
    CoTaskMemFree(errors);
    io->Release();
  }
  SetUserLocaleOverride(u"", u"");
}

// Numbers are read without building their text; every value must still read exactly as its
// text, in the user's form, converts to the canonical and then the requested type.
bool SameBits(const VARIANT& left, const VARIANT& right) {
  // Goes by the type of left, so the caller has to check first that the types agree. Reals are
  // compared as bytes: -0.0 then differs from 0.0, and a NaN equals one with the same bits,
  // neither of which == would give.
  switch (left.vt) {
    case VT_R8: return std::memcmp(&left.dblVal, &right.dblVal, sizeof left.dblVal) == 0;
    case VT_R4: return std::memcmp(&left.fltVal, &right.fltVal, sizeof left.fltVal) == 0;
    case VT_I4: return left.lVal == right.lVal;
    case VT_I2: return left.iVal == right.iVal;
    case VT_UI1: return left.bVal == right.bVal;
    case VT_BOOL: return left.boolVal == right.boolVal;
    // VT_EMPTY has no value to compare. Another type not listed here counts as different, so it
    // cannot pass by accident.
    default: return left.vt == VT_EMPTY;
  }
}

// Reads a real and an integer tag in eight requested types and compares the results with a
// reference that goes through text. The numbers are tried with a decimal point and again with a
// decimal comma.
TEST_F(OpcGroupTest, NumbersReadAsTheirTextConverts) {
  const VARTYPE requested[] = {VT_EMPTY, VT_R8, VT_R4, VT_I4, VT_I2, VT_UI1, VT_BOOL, VT_BSTR};
  // The reference: number to text, text to the canonical type, then to the requested type unless
  // that is VT_EMPTY. A real is cut before it goes to an integer type, because VariantChangeType
  // rounds: 3.7 has to give 3, where rounding gives 4.
  const auto textRead = [](double number, bool real, VARTYPE type, char16_t separator, VARIANT& out) {
    const bool integer = type != VT_EMPTY && type != VT_R8 && type != VT_R4 && type != VT_BSTR;
    std::u16string text = NumberToTagText(real && integer ? std::trunc(number) : number);
    // The text is made with a point, while the conversion back expects the separator in force.
    if (real) std::replace(text.begin(), text.end(), u'.', separator);
    VariantInit(&out);
    out.vt = VT_BSTR;
    out.bstrVal = SysAllocString(text);
    HRESULT result = VariantChangeType(&out, &out, 0, real ? VT_R8 : VT_I4);
    if (Succeeded(result) && type != VT_EMPTY) result = VariantChangeType(&out, &out, 0, type);
    return result;
  };
  // Edge values: both zeros, numbers next to the limits of a 32-bit integer, long runs of digits,
  // the smallest positive and the largest double, infinity and NaN.
  std::vector<double> numbers = {0.0, -0.0, 0.5, -2.5, 3.7, 1e15, 1e16, 999999999999999.5, 123456789012345.67,
                                 2147483647.0, 2147483648.0, -2147483649.0, 1e300, -1e-300, 4.9e-324,
                                 std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN()};
  // The fixed seed gives the same numbers in each run. A round adds three: a double made of 64
  // random bits, a value from -10000 to 10000 in thousandths, and a whole 32-bit number. With the
  // 18 above this makes 1218 numbers for each separator.
  std::mt19937_64 random(42);
  for (int i = 0; i < 400; ++i) {
    std::uint64_t bits = random();
    double any = 0;
    std::memcpy(&any, &bits, sizeof any);
    numbers.push_back(any);
    numbers.push_back(static_cast<double>(static_cast<std::int64_t>(random() % 20000001) - 10000000) / 1000);
    numbers.push_back(static_cast<double>(static_cast<std::int32_t>(random())));
  }
  IUnknown* group = AddGroup(u"Numbers");
  std::vector<OPCHANDLE> handles;
  // Positions 0 to 7 of the list belong to Level and 8 to 15 to Count, in the order of requested.
  // The comparison below recovers tag and type from the position: 11 is Count read as VT_I4.
  for (const char16_t* tag : {u"Level", u"Count"}) {
    for (const VARTYPE type : requested) {
      const AddResult added = AddItems(group, {{tag, type}});
      ASSERT_EQ(added.errors.at(0), kSOk);
      handles.push_back(added.handles[0]);
    }
  }
  auto* io = Ask<IOPCSyncIO>(group);
  for (const char16_t* separator : {u".", u","}) {
    SetUserLocaleOverride(separator, u"");
    for (const double number : numbers) {
      CVWriteDouble(Key(u"Level"), number, -1);
      // Guards the cast to int below, which is undefined for a number out of range. When a number
      // does not fit, Count keeps an older one, so its eight results are cleared and not compared.
      const bool wholeInRange = std::isfinite(number) && number == std::trunc(number) &&
                                std::abs(number) < 2147483648.0;
      if (wholeInRange) CVWriteInt(Key(u"Count"), static_cast<int>(number), -1);
      OPCITEMSTATE* states = nullptr;
      HRESULT* errors = nullptr;
      io->Read(OPC_DS_CACHE, static_cast<std::uint32_t>(handles.size()), handles.data(), &states, &errors);
      for (std::size_t at = 0; at < handles.size(); ++at) {
        const bool real = at < std::size(requested);
        if (!real && !wholeInRange) {
          VariantClear(&states[at].vDataValue);
          continue;
        }
        const VARTYPE type = requested[at % std::size(requested)];
        VARIANT expected;
        const HRESULT expectedError = textRead(number, real, type, separator[0], expected);
        // Seventeen significant digits identify a finite double, so the label of a failure names
        // the very number.
        char shown[32];
        std::snprintf(shown, sizeof shown, "%.17g", number);
        const std::string label = shown + std::string(real ? " Real as " : " Integer as ") + std::to_string(type) +
                                  " with '" + Utf16ToUtf8(separator) + "'";
        EXPECT_EQ(errors[at], expectedError) << label;
        EXPECT_EQ(states[at].vDataValue.vt, expected.vt) << label;
        // Strings are compared by content, since the two VARIANTs have their own BSTRs.
        if (expected.vt == VT_BSTR) {
          EXPECT_EQ(BstrView(states[at].vDataValue.bstrVal), BstrView(expected.bstrVal)) << label;
        } else if (states[at].vDataValue.vt == expected.vt) {
          EXPECT_EQ(SameBits(states[at].vDataValue, expected), true) << label;
        }
        VariantClear(&expected);
        VariantClear(&states[at].vDataValue);
      }
      CoTaskMemFree(states);
      CoTaskMemFree(errors);
    }
  }
  SetUserLocaleOverride(u"", u"");
  io->Release();
}

// The group is inactive, so a read from the cache reports the quality 28 in place of the tag's,
// while a read from the device gives the 0xD8 that was written. The time stamp is the written one
// in both.
TEST_F(OpcGroupTest, ReadQualityAndTimeStampFollowTheSourceAndTheWrite) {
  IUnknown* inactive = AddGroup(u"Inactive", false);
  const AddResult added = AddItems(inactive, {{u"Level"}});
  const FileTime instant{0x01DB'1234'5678'9ABCULL};
  CVWriteDoubleEx(Key(u"Level"), 2.5, 0xD8, instant, -1);
  auto* io = Ask<IOPCSyncIO>(inactive);
  // The second handle belongs to no item. Its slot gets an error and an empty VARIANT, and the
  // call as a whole S_FALSE.
  OPCHANDLE handles[] = {added.handles[0], 31337};
  for (const auto& [source, quality] : {std::pair{OPC_DS_CACHE, 28}, std::pair{OPC_DS_DEVICE, 0xD8}}) {
    OPCITEMSTATE* states = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(io->Read(source, 2, handles, &states, &errors), kSFalse);
    EXPECT_EQ(states[0].wQuality, quality);
    EXPECT_EQ(states[0].ftTimeStamp.ticks, instant.ticks);  // UTC, as written
    EXPECT_EQ(errors[0], kSOk);
    EXPECT_EQ(errors[1], OPC_E_INVALIDHANDLE);
    EXPECT_EQ(states[1].vDataValue.vt, VT_EMPTY);
    VariantClear(&states[0].vDataValue);
    CoTaskMemFree(states);
    CoTaskMemFree(errors);
  }
  io->Release();
}

// The cases run in order on the same tags, so the text expected afterwards can depend on an
// earlier case: 7.6 makes Count 8, and the two refused writes that follow must leave that 8.
// Unlike a read, a write rounds a real for an integer tag. A text of 1500 characters is cut to
// 1023.
TEST_F(OpcGroupTest, SynchronousWritesReachTheTagOrLeaveItUnchanged) {
  IUnknown* group = AddGroup(u"W");
  const AddResult added = AddItems(group, {{u"Flag"}, {u"Count"}, {u"Level"}, {u"Text"}});
  const auto handleOf = [&](const char16_t* tag) {
    const std::u16string name(tag);
    const char16_t* names[] = {u"Flag", u"Count", u"Level", u"Text"};
    for (int i = 0; i < 4; ++i)
      if (name == names[i]) return added.handles[i];
    return OPCHANDLE{0};
  };
  // Declared outside the table because the last case keeps a pointer to its characters.
  const std::u16string longText(1500, u'x');
  const struct {
    const char16_t* tag;
    VARTYPE vt;
    const char16_t* text;  // the value as a text VARIANT changed to vt
    HRESULT error;
    std::u16string after;
  } cases[] = {
      {u"Flag", VT_BSTR, u"True", kSOk, u"1"},
      {u"Flag", VT_I4, u"0", kSOk, u"0"},
      {u"Count", VT_R8, u"7.6", kSOk, u"8"},
      {u"Count", VT_BSTR, u"seven", OPC_E_BADTYPE, u"8"},
      {u"Count", VT_EMPTY, u"", OPC_E_BADTYPE, u"8"},
      {u"Level", VT_BSTR, u"2.5", kSOk, u"2.5"},
      {u"Level", VT_BOOL, u"True", kSOk, u"-1"},
      {u"Text", VT_I4, u"12", kSOk, u"12"},
      {u"Text", VT_BSTR, longText.c_str(), kSOk, std::u16string(1023, u'x')},
  };
  auto* io = Ask<IOPCSyncIO>(group);
  for (const auto& test : cases) {
    VARIANT value;
    VariantInit(&value);
    // A case with VT_EMPTY writes the VARIANT as VariantInit left it. The others start as text and
    // are changed to the wanted type.
    if (test.vt != VT_EMPTY) {
      value.vt = VT_BSTR;
      value.bstrVal = SysAllocString(test.text);
      ASSERT_EQ(VariantChangeType(&value, &value, 0, test.vt), kSOk);
    }
    OPCHANDLE handle = handleOf(test.tag);
    HRESULT* errors = nullptr;
    const std::string label = Utf16ToUtf8(std::u16string(test.tag) + u" " + std::u16string(test.text).substr(0, 10));
    EXPECT_EQ(io->Write(1, &handle, &value, &errors), test.error == kSOk ? kSOk : kSFalse) << label;
    EXPECT_EQ(errors[0], test.error) << label;
    // Has room for more than the 1023 characters expected, so a longer text in the tag would be
    // noticed.
    char16_t text[1100] = {};
    CVReadString(Key(test.tag), text, 1100);
    EXPECT_EQ(std::u16string(text), test.after) << label;
    CoTaskMemFree(errors);
    VariantClear(&value);
  }
  io->Release();
  EXPECT_TRUE(LogHas("OPCServer: Level = -1 received from OPC Client"));
}

// With a rate of 1000, four steps of 200 come to 800 and send nothing; the fifth completes the
// rate and sends a single change with the value 4. The values 1 to 3 are not reported, because an
// item is read at the moment of sending.
TEST_F(OpcGroupTest, ASubscriptionSendsTheLatestValuesOncePerUpdateRate) {
  IUnknown* group = AddGroup(u"Sub", true, 1000);
  auto* sink = new RecordingSink();
  // The test's own reference, which keeps the sink readable until the ReleaseObject at the end.
  sink->AddRefObject();
  AdviseCallback(group, static_cast<IOPCDataCallback*>(sink));
  AddItems(group, {{u"Level"}, {u"Count"}});

  // The items' first values go at once, without a change.
  Cycle();
  ASSERT_EQ(sink->changes.size(), 1u);
  EXPECT_EQ(sink->changes[0].clientGroup, 77u);
  EXPECT_EQ(sink->changes[0].clientHandles, (std::vector<OPCHANDLE>{1, 2}));

  for (int step = 1; step <= 4; ++step) {
    clock_.Advance(200);
    CVWriteDouble(Key(u"Level"), step, -1);
    Cycle();
  }
  EXPECT_EQ(sink->changes.size(), 1u);
  clock_.Advance(200);
  Cycle();
  ASSERT_EQ(sink->changes.size(), 2u);
  EXPECT_EQ(sink->changes[1].clientHandles, std::vector<OPCHANDLE>{1});
  EXPECT_EQ(sink->changes[1].values, std::vector<std::u16string>{u"4"});
  EXPECT_EQ(sink->changes[1].types, std::vector<VARTYPE>{VT_R8});
  EXPECT_TRUE(LogHas("OPCServer: Writing Level = 4 in OPC Client"));

  // Nothing changed: nothing sent.
  clock_.Advance(1000);
  // This silent cycle also dates an update, which is why another full 1000 has to pass before Flag
  // is reported.
  Cycle();
  EXPECT_EQ(sink->changes.size(), 2u);

  // An item added active later reports without a change.
  AddItems(group, {{u"Flag"}});
  clock_.Advance(1000);
  Cycle();
  ASSERT_EQ(sink->changes.size(), 3u);
  // Level has the client handle 1 as well, since the helper starts again with each call. The type
  // VT_BOOL below shows that this is Flag.
  EXPECT_EQ(sink->changes[2].clientHandles, std::vector<OPCHANDLE>{1});
  EXPECT_EQ(sink->changes[2].types, std::vector<VARTYPE>{VT_BOOL});
  sink->ReleaseObject();
}

// While the group is inactive the cycle sends nothing, but Update still dates itself. SetState
// then moves that date back by the rate, so the values go out in the next cycle without the clock
// moving.
TEST_F(OpcGroupTest, MasterQualityAndErrorAndAnInactiveGroupSendsNothing) {
  IUnknown* group = AddGroup(u"Master", false);
  auto* sink = new RecordingSink();
  sink->AddRefObject();
  AdviseCallback(group, static_cast<IOPCDataCallback*>(sink));
  CVWriteString(Key(u"Text"), u"abc", -1);
  CVSetQuality(Key(u"Text"), 192, -1);
  CVSetQuality(Key(u"Count"), 192, -1);
  AddItems(group, {{u"Count"}});
  Cycle();
  EXPECT_TRUE(sink->changes.empty());

  int active = 1;
  auto* state = Ask<IOPCGroupStateMgt>(group);
  state->SetState(nullptr, nullptr, &active, nullptr, nullptr, nullptr, nullptr);
  Cycle();
  ASSERT_EQ(sink->changes.size(), 1u);
  EXPECT_EQ(sink->changes[0].masterQuality, kSOk);
  EXPECT_EQ(sink->changes[0].masterError, kSOk);

  // The text abc cannot become a VT_I4. One failed item is enough to turn both master results to
  // S_FALSE; Count has not changed and is not in the second call.
  AddItems(group, {{u"Text", VT_I4}});
  clock_.Advance(200);
  Cycle();
  ASSERT_EQ(sink->changes.size(), 2u);
  EXPECT_EQ(sink->changes[1].masterQuality, kSFalse);
  EXPECT_EQ(sink->changes[1].masterError, kSFalse);
  EXPECT_EQ(sink->changes[1].errors, std::vector<HRESULT>{kDispETypeMismatch});
  EXPECT_EQ(sink->changes[1].qualities, std::vector<std::uint16_t>{0});
  state->Release();
  sink->ReleaseObject();
}

// Two groups of one server share a sink that can be told to fail. The sink also records a call
// that it answers with an error, so the counts include the failed one.
TEST_F(OpcGroupTest, AFailingSinkQuarantinesTheServerUntilTheTimePassesOrGetStatus) {
  IUnknown* failing = AddGroup(u"Failing");
  IUnknown* other = AddGroup(u"Other");
  auto* sink = new RecordingSink();
  sink->AddRefObject();
  sink->answer = kEFail;
  AdviseCallback(failing, static_cast<IOPCDataCallback*>(sink));
  AdviseCallback(other, static_cast<IOPCDataCallback*>(sink));
  AddItems(failing, {{u"Level"}});
  Cycle();
  ASSERT_EQ(sink->changes.size(), 1u);  // the first failed: the other group is quarantined too
  EXPECT_NE(Object().m_quarantineTick, 0u);
  EXPECT_TRUE(LogHas("OPCServer: Error when calling OPCClient::OnDataChange() = '80004005'."));

  sink->answer = kSOk;
  AddItems(other, {{u"Count"}});  // a client call ends the quarantine ...
  Object().m_quarantineTick = TickCount();  // ... so start it again for the test
  clock_.Advance(200);
  CVWriteDouble(Key(u"Level"), 1, -1);
  Cycle();
  EXPECT_EQ(sink->changes.size(), 1u);
  // The bit is still set because the quarantine returns before the items are read. This is what
  // lets the value go out later.
  EXPECT_EQ(GroupOf(failing).Items()[0]->m_changeMask & kChangedForCallback, kChangedForCallback);

  clock_.Advance(120000);
  Cycle();
  // Two calls arrive in this cycle, one from each group: the value of Level that was held back and
  // the first value of Count.
  ASSERT_EQ(sink->changes.size(), 3u);
  EXPECT_EQ(sink->changes[1].values, std::vector<std::u16string>{u"1"});  // the latest value, held back
  EXPECT_EQ(Object().m_quarantineTick, 0u);

  // GetStatus ends a quarantine at once.
  Object().m_quarantineTick = TickCount();
  clock_.Advance(200);
  CVWriteDouble(Key(u"Level"), 2, -1);
  Cycle();
  EXPECT_EQ(sink->changes.size(), 3u);
  OPCSERVERSTATUS* status = nullptr;
  ASSERT_EQ(server_->GetStatus(&status), kSOk);
  // The vendor text is an allocation of its own and is freed before the block that points to it.
  CoTaskMemFree(status->szVendorInfo);
  CoTaskMemFree(status);
  clock_.Advance(200);
  Cycle();
  EXPECT_EQ(sink->changes.size(), 4u);
  sink->ReleaseObject();
}

// The bytes of a stream as a client reads them: little-endian words after each other.
class Bytes {
 public:
  Bytes& U16(std::uint16_t v) { return Put(v, 2); }
  Bytes& U32(std::uint32_t v) { return Put(v, 4); }
  Bytes& U64(std::uint64_t v) { return Put(v, 8); }
  // A text as the stream holds it: its length in bytes without the terminator, the characters,
  // then a zero word. The text ab takes 4 + 4 + 2 = 10 bytes.
  Bytes& Text(std::u16string_view text) {
    U32(static_cast<std::uint32_t>(text.size() * 2));
    for (char16_t ch : text) U16(ch);
    return U16(0);
  }
  std::vector<std::uint8_t> bytes;

 private:
  // Appends the low byte first: 0x1234 with a width of 2 gives 0x34, then 0x12.
  Bytes& Put(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
};

// Compares both stream formats with blocks built by hand. A string and an integer are used because
// the string has data following its VARIANT, which moves the offset of the value behind it.
TEST_F(OpcGroupTest, TheStreamsAreByteExactForStringsAndNumbers) {
  IUnknown* group = AddGroup(u"Streams");
  const FileTime t1{0x01DB'0000'0000'1111ULL};
  const FileTime t2{0x01DB'0000'0000'2222ULL};
  CVWriteStringEx(Key(u"Text"), u"ab", 192, t1, -1);
  CVWriteIntEx(Key(u"Count"), 7, 0xD8, t2, -1);
  auto* data = Ask<IDataObject>(group);
  auto* sink = new RecordingSink();
  sink->AddRefObject();
  FORMATETC format;
  std::uint32_t withTime = 0;
  std::uint32_t plain = 0;
  format.cfFormat = static_cast<CLIPFORMAT>(OpcStreamClipboardFormat(OpcStreamFormat::kDataTime));
  ASSERT_EQ(data->DAdvise(&format, 0, static_cast<IAdviseSink*>(sink), &withTime), kSOk);
  format.cfFormat = static_cast<CLIPFORMAT>(OpcStreamClipboardFormat(OpcStreamFormat::kData));
  ASSERT_EQ(data->DAdvise(&format, 0, static_cast<IAdviseSink*>(sink), &plain), kSOk);
  AddItems(group, {{u"Text"}, {u"Count"}});
  Cycle();
  ASSERT_EQ(sink->streams.size(), 2u);

  // With time: 20 + 2 * 20 header bytes, the text's VARIANT with its length, characters and
  // terminator, then the integer's VARIANT.
  Bytes timed;
  // The block header: the whole size of 102, two items, the group's client handle and two zeros.
  // An item header has 4 + 4 + 2 + 2 + 8 = 20 bytes, and its second word is the offset of the
  // value from the start: 60 for the text, then 60 + 16 + 10 = 86 for the integer.
  timed.U32(20 + 40 + 16 + 10 + 16).U32(2).U32(77).U32(0).U32(0);
  timed.U32(1).U32(60).U16(192).U16(0).U64(t1.ticks);
  timed.U32(2).U32(60 + 26).U16(0xD8).U16(0).U64(t2.ticks);
  // The string's VARIANT has 0 in the place of its pointer, and the characters follow directly.
  timed.U16(VT_BSTR).U16(0).U16(0).U16(0).U64(0).Text(u"ab");
  timed.U16(VT_I4).U16(0).U16(0).U16(0).U64(7);
  // Update sends the stream with times first. The connection number from DAdvise is the clipboard
  // format itself, which is why it can be compared with the format received.
  EXPECT_EQ(sink->streams[0].format, withTime);
  EXPECT_EQ(sink->streams[0].bytes, timed.bytes);

  Bytes untimed;
  // Without the time stamp an item header has 12 bytes, so the values start at 20 + 24 = 44, the
  // integer is at 70 and the block has 86 bytes.
  untimed.U32(20 + 24 + 16 + 10 + 16).U32(2).U32(77).U32(0).U32(0);
  untimed.U32(1).U32(44).U16(192).U16(0);
  untimed.U32(2).U32(44 + 26).U16(0xD8).U16(0);
  untimed.U16(VT_BSTR).U16(0).U16(0).U16(0).U64(0).Text(u"ab");
  untimed.U16(VT_I4).U16(0).U16(0).U16(0).U64(7);
  EXPECT_EQ(sink->streams[1].format, plain);
  EXPECT_EQ(sink->streams[1].bytes, untimed.bytes);

  // Only changed items go; each stream clears its own bit.
  clock_.Advance(200);
  CVWriteInt(Key(u"Count"), 8, -1);
  Cycle();
  ASSERT_EQ(sink->streams.size(), 4u);
  // Byte 4 is the low byte of the item count, the second word of the header.
  EXPECT_EQ(sink->streams[2].bytes[4], 1);  // one item

  // DAdvise and DUnadvise.
  EXPECT_EQ(data->DAdvise(&format, 0, static_cast<IAdviseSink*>(sink), &plain), kConnectEAdviseLimit);
  // Until here the format was that of the plain stream, which already had a sink, hence the
  // refusal above. A format that the group does not offer gets a different error.
  format.cfFormat = 0x1234;
  EXPECT_EQ(data->DAdvise(&format, 0, static_cast<IAdviseSink*>(sink), &plain), kDvEFormatEtc);
  EXPECT_EQ(data->DAdvise(nullptr, 0, static_cast<IAdviseSink*>(sink), &plain), kEPointer);
  EXPECT_EQ(data->DUnadvise(withTime), kSOk);
  // The connection went with the first DUnadvise, so the same number is unknown the second time.
  EXPECT_EQ(data->DUnadvise(withTime), kOleENoConnection);
  EXPECT_EQ(data->DUnadvise(0x1234), kOleENoConnection);
  EXPECT_EQ(data->GetData(nullptr, nullptr), kENotImpl);
  data->Release();
  sink->ReleaseObject();
}

// Passes one bad argument at a time and keeps the others good, so a refusal has a single cause.
TEST_F(OpcGroupTest, BadInputGivesItsResultWithoutHarm) {
  IUnknown* group = AddGroup(u"Bad");
  const AddResult added = AddItems(group, {{u"Level"}});
  auto* items = Ask<IOPCItemMgt>(group);
  auto* io = Ask<IOPCSyncIO>(group);
  OPCITEMRESULT* results = nullptr;
  HRESULT* errors = nullptr;
  OPCITEMSTATE* states = nullptr;
  OPCHANDLE handle = added.handles[0];
  OPCITEMDEF definition;
  definition.szItemID = const_cast<char16_t*>(u"Level");
  // Null arrays with a count, null out pointers, a count of 0.
  EXPECT_EQ(items->AddItems(1, nullptr, &results, &errors), kEInvalidArg);
  EXPECT_EQ(items->AddItems(1, &definition, nullptr, &errors), kEInvalidArg);
  EXPECT_EQ(items->AddItems(0, &definition, &results, &errors), kEInvalidArg);
  EXPECT_EQ(items->ValidateItems(1, &definition, 0, &results, nullptr), kEInvalidArg);
  EXPECT_EQ(items->RemoveItems(1, nullptr, &errors), kEInvalidArg);
  EXPECT_EQ(items->RemoveItems(1, &handle, nullptr), kEInvalidArg);
  EXPECT_EQ(items->SetActiveState(0, &handle, 1, &errors), kEInvalidArg);
  EXPECT_EQ(items->SetClientHandles(1, &handle, nullptr, &errors), kEInvalidArg);
  EXPECT_EQ(items->SetDatatypes(1, &handle, nullptr, &errors), kEInvalidArg);
  EXPECT_EQ(items->CreateEnumerator(kIidEnumAttributes, nullptr), kEInvalidArg);
  EXPECT_EQ(io->Read(OPC_DS_CACHE, 1, nullptr, &states, &errors), kEInvalidArg);
  EXPECT_EQ(io->Read(OPC_DS_CACHE, 1, &handle, nullptr, &errors), kEInvalidArg);
  EXPECT_EQ(io->Read(OPC_DS_CACHE, 0, &handle, &states, &errors), kEInvalidArg);
  EXPECT_EQ(io->Write(1, &handle, nullptr, &errors), kEInvalidArg);
  // The three pointers began as null, and the refused calls must not leave an array in them.
  EXPECT_EQ(results, nullptr);
  EXPECT_EQ(errors, nullptr);
  EXPECT_EQ(states, nullptr);

  // A count whose arrays cannot be had: E_OUTOFMEMORY and nothing changed.
  EXPECT_EQ(items->AddItems(0xFFFFFFFF, &definition, &results, &errors), kEOutOfMemory);
  // There is a single handle behind this count, as there is a single definition in the call above,
  // so both must give up before they read further entries.
  EXPECT_EQ(io->Read(OPC_DS_CACHE, 0xFFFFFFFF, &handle, &states, &errors), kEOutOfMemory);
  EXPECT_EQ(items->RemoveItems(0xFFFFFFFF, &handle, &errors), kEOutOfMemory);
  EXPECT_EQ(GroupOf(group).Items().size(), 1u);

  // A null access path is an empty one.
  definition.szAccessPath = nullptr;
  ASSERT_EQ(items->AddItems(1, &definition, &results, &errors), kSOk);
  EXPECT_EQ(GroupOf(group).Items().back()->m_accessPath, u"");
  CoTaskMemFree(results);
  CoTaskMemFree(errors);

  void* none = nullptr;
  // A group does not offer the server's interface. A null out pointer is refused before the
  // interface is looked up.
  EXPECT_EQ(group->QueryInterface(InterfaceId<IOPCServer>::value, &none), kENoInterface);
  EXPECT_EQ(group->QueryInterface(InterfaceId<IOPCItemMgt>::value, nullptr), kEInvalidArg);
  io->Release();
  items->Release();
}

}  // namespace
}  // namespace zorvik
