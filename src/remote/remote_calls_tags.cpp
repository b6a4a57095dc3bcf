// Ids 100-142: tag names and numbers, classes and members, the OPC item list, tag references,
// and three composite calls: a check of many names (108), a block of tag information (110)
// and the rows of a grid data source (141).
#include <memory>

#include "datasources/grid_data_source_database.h"
#include "datasources/grid_data_source_text_file.h"
#include "platform/corelib/corelib_log.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/corelib/tag_database_calls.h"
#include "remote/client_grid_request.h"
#include "remote/remote_call_families.h"
#include "util/split_quoted_text.h"
#include "util/text_tokenizer.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

using namespace remote_args;

constexpr std::uint32_t kNameChars = 1025;
constexpr std::uint32_t kClassChars = 256;
constexpr std::uint32_t kDescriptionChars = 129;
constexpr char16_t kColumnSeparator = u'\t';
constexpr std::int32_t kSourceTextFile = 0;
constexpr std::int32_t kSourceDatabase = 2;
constexpr std::int32_t kColumnWidth = 1;
constexpr std::size_t kMaxNameLength = kNameChars - 1;

void AnswerOne(RemoteCallContext& call) { call.SetResult32(1); }

void GetVar(RemoteCallContext& call) {
  TagAddressKey key = call.PassKey(0);
  const int found = DBGetVar(key, call.Text(1));
  call.SetPassKey(0, key);
  call.SetResult32(found);
}

void GetVarName(RemoteCallContext& call) {
  char16_t* out = call.BeginTextOut(1);
  const int result = DBGetVarName(call.PassKey(0), out, call.TextOutCapacity(1));
  call.EndTextOut(1);
  call.SetResult32(result);
}

void GetTagSize(RemoteCallContext& call) {
  int size = call.PassInt(1);
  const int result = DBGetTagSize(call.Int(0), size);
  call.SetPassInt(1, size);
  call.SetResult32(result);
}

void GetTagType(RemoteCallContext& call) {
  int type = call.PassInt(1);
  std::u16string className;
  const int result = DBGetTagType(call.Int(0), type, &className);
  call.SetPassInt(1, type);
  CopyToBuffer(className, call.BeginTextOut(2), call.TextOutCapacity(2));
  call.EndTextOut(2);
  call.SetResult32(result);
}

using NumberTextCall = int (*)(int, char16_t*, int);

// (int, text out): the result is the call's value.
template <NumberTextCall Call, int OutArg>
void NumberText(RemoteCallContext& call) {
  const int result = Call(call.Int(0), call.BeginTextOut(OutArg), call.TextOutCapacity(OutArg));
  call.EndTextOut(OutArg);
  call.SetResult32(result);
}

void ClassName(RemoteCallContext& call) {
  DBClassGetName(call.Int(0), call.BeginTextOut(1), call.TextOutCapacity(1));
  call.EndTextOut(1);
}

using MemberTextCall = int (*)(int, int, char16_t*, int);

template <MemberTextCall Call>
void MemberText(RemoteCallContext& call) {
  Call(call.Int(0), call.Int(1), call.BeginTextOut(2), call.TextOutCapacity(2));
  call.EndTextOut(2);
}

void MemberType(RemoteCallContext& call) {
  int type = call.PassInt(2);
  DBClassGetMemberType(call.Int(0), call.Int(1), type);
  call.SetPassInt(2, type);
}

void MemberCount(RemoteCallContext& call) {
  int count = call.PassInt(1);
  DBClassGetMemberCount(call.Int(0), count);
  call.SetPassInt(1, count);
}

void ClassFindName(RemoteCallContext& call) {
  int classNumber = call.PassInt(1);
  const int result = DBClassFindName(call.Text(0), classNumber);
  call.SetPassInt(1, classNumber);
  call.SetResult32(result);
}

void ClassCount(RemoteCallContext& call) { call.SetPassInt(0, DBClassGetCount()); }

void KztEnabled(RemoteCallContext& call) { call.SetResult32(DBKZTEnabled()); }
void KztTotalCount(RemoteCallContext& call) { call.SetResult32(DBKZTGetTotalCount()); }
void KztIsTagName(RemoteCallContext& call) { call.SetResult32(DBKZTIsTagNameFromKZT(call.Text(0))); }

// DBAddressTag of the name into the key argument; the result is its value.
void AddressTagInto(RemoteCallContext& call, std::u16string_view name, int keyArg) {
  TagAddressKey key = call.PassKey(keyArg);
  const int result = DBAddressTag(name, &key);
  call.SetPassKey(keyArg, key);
  call.SetResult32(result);
}

void KztTagAddress(RemoteCallContext& call) {
  DBKZTGetTagName(call.Int(0), call.BeginTextOut(1), call.TextOutCapacity(1));
  call.EndTextOut(1);
  AddressTagInto(call, call.Text(1), 3);
}

void KztAddItem(RemoteCallContext& call) {
  std::int32_t handle = call.PassInt(5);
  const int result = DBKZTAddItem(call.Text(0), call.Text(1), call.Text(2), call.Int(3), call.Int(4), handle);
  call.SetPassInt(5, handle);
  call.SetResult32(result);
}

// The client's array of `count` entries, as it sent them.
std::vector<std::int32_t> PassInts(RemoteCallContext& call, int i, std::size_t count) {
  std::vector<std::int32_t> values(count);
  for (std::size_t e = 0; e < count; ++e) values[e] = call.PassInt(i, e);
  return values;
}

void SetPassInts(RemoteCallContext& call, int i, const std::vector<std::int32_t>& values) {
  for (std::size_t e = 0; e < values.size(); ++e) call.SetPassInt(i, values[e], e);
}

void KztNamesCheck(RemoteCallContext& call) {
  std::vector<std::int32_t> results = PassInts(call, 2, call.ArrayCount(2));
  const int asked = DBKZTIsTagNameFromKZTList(call.Text(0), results.data(), static_cast<int>(results.size()));
  SetPassInts(call, 2, results);
  call.SetPassInt(3, asked);
}

void AddressTag(RemoteCallContext& call) { AddressTagInto(call, call.Text(0), 1); }

void SplitVar(RemoteCallContext& call) {
  std::int32_t index = call.PassInt(2);
  std::int32_t field = call.PassInt(4);
  std::int32_t indirect = call.PassInt(5);
  const int result = DBSplitVar(call.Text(0), call.BeginTextOut(1), call.TextOutCapacity(1), index,
                                call.BeginTextOut(3), call.TextOutCapacity(3), field, indirect, call.BeginTextOut(6),
                                call.TextOutCapacity(6), call.BeginTextOut(7), call.TextOutCapacity(7));
  for (const int out : {1, 3, 6, 7}) call.EndTextOut(out);
  call.SetPassInt(2, index);
  call.SetPassInt(4, field);
  call.SetPassInt(5, indirect);
  call.SetResult32(result);
}

void IsMemberValid(RemoteCallContext& call) {
  TagAddressKey key = call.PassKey(1);
  const int result = DBIsMemberValid(call.Int(0), key, 0, call.Int(3));
  call.SetPassKey(1, key);
  call.SetResult32(result);
}

void VerifyTagSize(RemoteCallContext& call) { call.SetResult32(DBVerifyTagSize(call.Int(0), call.Int(1))); }
void IsIndirect(RemoteCallContext& call) { call.SetResult32(DBIsIndirect(call.Int(0))); }
void Version(RemoteCallContext& call) { call.SetResult32(DBVersion()); }

void TagInformation(RemoteCallContext& call) {
  const std::size_t count = call.ArrayCount(3);
  std::vector<std::int32_t> sizes = PassInts(call, 3, count);
  std::vector<std::int32_t> types = PassInts(call, 4, count);
  std::vector<std::int32_t> third = PassInts(call, 7, count);
  TagInfoTexts texts;
  const int listed =
      DBGetTagInfoList(call.Int(0), sizes.data(), types.data(), third.data(), static_cast<int>(count), texts);
  SetPassInts(call, 3, sizes);
  SetPassInts(call, 4, types);
  SetPassInts(call, 7, third);
  call.SetPassInt(8, listed);
  call.SetTextBlock(2, texts.names);
  call.SetTextBlock(5, texts.classes);
  call.SetTextBlock(6, texts.descriptions);
}

// Runs of TABs count as one separator; each name is kept to 1024 characters.
void GetVarBlock(RemoteCallContext& call) {
  const std::size_t count = call.ArrayCount(0);
  CTextTokenizer tokenizer;
  tokenizer.Start(call.Text(2));
  std::vector<std::u16string> names;
  while (names.size() < count) {
    const std::optional<std::u16string_view> name = tokenizer.Next(u"\t");
    if (!name) break;
    names.emplace_back(name->substr(0, kMaxNameLength));
  }
  std::vector<std::u16string_view> views(names.begin(), names.end());
  std::vector<TagAddressKey> keys(names.size());
  DBGetVarBlock(keys.data(), static_cast<int>(keys.size()), views);
  for (std::size_t i = 0; i < keys.size(); ++i) call.SetPassKey(0, keys[i], i);
}

std::unique_ptr<CGridDataSource> MakeGridSource(std::int32_t kind) {
  if (kind == kSourceTextFile) return std::make_unique<CGridDataSourceTextFile>();
  if (kind == kSourceDatabase) return std::make_unique<CGridDataSourceDatabase>();
  return nullptr;
}

// A remote read never edits: the text file is opened read-only whatever its settings say.
void MakeReadOnly(CGridDataSource& source) {
  if (auto* file = dynamic_cast<CGridDataSourceTextFile*>(&source)) file->SetReadOnly(1);
}

// The rows as one text: fields separated by TAB, records by line feed, nothing at the end.
// The text stops growing at the largest reply a frame can carry.
void GridRows(RemoteCallContext& call) {
  std::unique_ptr<CGridDataSource> source = MakeGridSource(call.Int(0));
  if (source == nullptr) {
    call.SetTextBlock(3, {});
    return;
  }
  CTextTokenizer tokenizer;
  source->ReadSettingsText(call.Text(1), tokenizer);
  MakeReadOnly(*source);
  std::vector<std::u16string> columns;
  SplitQuotedText(call.Text(2), columns, kColumnSeparator, false);
  for (const std::u16string& column : columns) source->AddColumn(column, kColumnWidth);
  if (!source->Open() || !source->Query(u"") || !source->MoveFirst()) {
    source->Close();
    call.SetTextBlock(3, {});
    return;
  }
  call.SetPassInt(4, 0);
  std::u16string rows;
  std::u16string field;
  std::int32_t records = 0;
  constexpr std::size_t kMaxRowChars = kMaxRemoteOutputBytes / 2;
  bool more = true;
  while (more) {
    if (records != 0) rows.back() = u'\n';
    for (std::size_t column = 0; column < columns.size(); ++column) {
      rows += source->GetFieldText(field, static_cast<std::int32_t>(column));
      rows += kColumnSeparator;
    }
    call.SetPassInt(4, ++records);
    more = source->MoveNext();
    if (more && rows.size() >= kMaxRowChars) {
      CVTrace(FormatWide(u"Remote grid rows cut after %d records: the reply would pass %u bytes", records,
                         kMaxRemoteOutputBytes));
      more = false;
    }
  }
  source->Close();
  if (!rows.empty()) rows.pop_back();
  call.SetTextBlock(3, rows);
}

}  // namespace

const std::vector<RemoteCallRow>& TagDatabaseFamilyRows() {
  const RemoteArgSpec intArray = PassArray(4, 1);
  static const std::vector<RemoteCallRow> rows = [&] {
    std::vector<RemoteCallRow> table = {
        {100, RemoteAccess::Read, {kPassKey, kText}, GetVar},
        {101, RemoteAccess::Read, {kPassKey, TextOutCount(2, false), kInt}, GetVarName},
        {102, RemoteAccess::Read, {}, AnswerZero},
        {103, RemoteAccess::Read, {kInt, kPassInt}, GetTagSize},
        {104, RemoteAccess::Read, {kInt, kPassInt, TextOut(kClassChars)}, GetTagType},
        {105, RemoteAccess::Read, {kInt, TextOut(kNameChars)}, NumberText<DBGetTagName, 1>},
        {106, RemoteAccess::Read, {}, KztEnabled},
        {107, RemoteAccess::Read, {kInt, TextOutCount(2, true), kInt, kPassKey}, KztTagAddress},
        {108, RemoteAccess::Read, {kText, kInt, intArray, kPassInt}, KztNamesCheck},
        {109, RemoteAccess::Read, {}, AnswerOne},
        {110, RemoteAccess::Read, {kInt, kInt, kBlockOut, intArray, intArray, kBlockOut, kBlockOut, intArray, kPassInt},
         TagInformation},
        {111, RemoteAccess::Read, {}, KztTotalCount},
        {112, RemoteAccess::Read, {kText, kPassKey}, AddressTag},
        {113, RemoteAccess::Read,
         {kText, TextOut(kNameChars), kPassInt, TextOut(kNameChars), kPassInt, kPassInt, TextOut(kNameChars),
          TextOut(kNameChars)},
         SplitVar},
        {123, RemoteAccess::Read, {kInt, kPassKey, kUnused, kInt}, IsMemberValid},
        {124, RemoteAccess::Read, {kInt, kInt}, VerifyTagSize},
        {125, RemoteAccess::Control, {kText, kText, kText, kInt, kInt, kPassInt}, KztAddItem},
        {126, RemoteAccess::Read, {kText}, KztIsTagName},
        {127, RemoteAccess::Read, {kInt, kInt, TextOut(kDescriptionChars)}, MemberText<DBClassGetMemberDescription>},
        {128, RemoteAccess::Read, {kInt, kInt, kPassInt}, MemberType},
        {129, RemoteAccess::Read, {kInt, kInt, TextOut(kNameChars)}, MemberText<DBClassGetMemberName>},
        {130, RemoteAccess::Read, {kInt, kPassInt}, MemberCount},
        {131, RemoteAccess::Read, {kText, kPassInt}, ClassFindName},
        {132, RemoteAccess::Read, {kPassInt}, ClassCount},
        {133, RemoteAccess::Read, {kInt, TextOut(kClassChars)}, ClassName},
        {134, RemoteAccess::Read, {kInt}, IsIndirect},
        {138, RemoteAccess::Read, {kInt, TextOut(kDescriptionChars)}, NumberText<DBGetTagDesc, 1>},
        {139, RemoteAccess::Read, {}, AnswerZero},
        {140, RemoteAccess::Read, {PassArray(10, 1), kInt, kText}, GetVarBlock},
        {141, RemoteAccess::Read, {kInt, kText, kText, kBlockOut, kPassInt}, GridRows},
        {142, RemoteAccess::Read, {}, Version},
    };
    for (std::uint32_t id = 114; id <= 122; ++id) table.push_back({id, RemoteAccess::Read, {}, AnswerZero});
    for (std::uint32_t id = 135; id <= 137; ++id)
      table.push_back({id, RemoteAccess::Read, {kUnused, TextOut(1)}, AnswerEmptyText<1>});
    return table;
  }();
  return rows;
}

}  // namespace zorvik
