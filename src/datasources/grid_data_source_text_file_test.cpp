/*
 * Drives the text-file grid source against real files in a temporary project folder and compares
 * records, record numbers, bytes on disk, last file errors and log lines with expected values. In
 * the file tests the bytes are usually written first, Source() hands out a configured but closed
 * source, and Open, Query and then the moves or an edit follow in that order. Edits are judged by
 * reading the file back, so the table cases that edit write t.txt afresh before they start. The
 * last tests, on archives, copying and creation by name, work in memory without the fixture.
 */
#include "datasources/grid_data_source_text_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/core_test_support.h"
#include "platform/corelib/corelib.h"
#include "testing/captured_log.h"
#include "datasources/grid_source_test_bytes.h"
#include "testing/test_files.h"
#include "util/archive.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

using test::ArchiveString;
using test::Archived;
using test::LoadBytes;
using test::Bytes;
using test::Bytes16;
using test::Bytes32;
using test::CapturedLog;
using test::Concat;
using test::ReadBytes;
using test::Utf16Le;
using test::WriteBytes;
using test::WriteFileText;

// Differs from the tab and comma in the test files, so a replaced separator shows in the expected
// text: the line "a,1" reads as "a|1".
constexpr char16_t kSeparator = u'|';
using Flags = std::array<std::int32_t, 5>;  // tab, blank, comma, semicolon, custom
// The same flags a newly made source has; the last test compares the default against this
// constant.
constexpr Flags kComma = {0, 0, 1, 0, 0};
constexpr Flags kTabComma = {1, 0, 1, 0, 0};

// Takes each char as one byte without conversion, so "\x80" becomes the single byte 0x80, which
// Windows-1252 reads as the euro sign.
Bytes Ansi(std::string_view text) { return Bytes(text.begin(), text.end()); }
// Puts the mark FF FE in front. A case about a file without its mark calls Utf16Le directly
// instead.
Bytes Unicode(std::u16string_view text) { return Concat({{0xFF, 0xFE}, Utf16Le(text)}); }

// Gives each test a project folder with an empty data folder and a tag list of one string tag,
// FileTag. Because data starts empty, a test can count its entries to see whether an edit left a
// second file behind.
class GridTextFileTest : public CoreTaskTest {
 protected:
  void SetUp() override {
    CoreTaskTest::SetUp();
    // The list has to be on disk before LoadTagList reads it. SetTag finds FileTag through it, and
    // the file name "{FileTag}" depends on it later.
    WriteFileText(projectFolder() / "Database" / "tagl.txt", "FileTag String\r\n");
    ASSERT_TRUE(library_.LoadTagList(projectFolder() / "Database" / "tagl.txt"));
    std::filesystem::create_directories(data());
  }

  std::filesystem::path data() const { return projectFolder() / "data"; }

  // A source of "data\<name>" with the given separators, the columns Name (text) and Level
  // (number), and '|' as the separator character.
  std::unique_ptr<CGridDataSourceTextFile> Source(const std::string& name, const Flags& flags = kComma,
                                                  std::u16string_view custom = u"") {
    // The source comes back closed, so a test can still change settings such as read-only before
    // Open. The order of the columns matters: Name is field 0 and Level field 1, and filters refer
    // to them by these names.
    auto source = std::make_unique<CGridDataSourceTextFile>();
    source->SetFileName(u"data\\" + Utf8ToUtf16(name));
    source->SetSeparatorFlags(flags);
    source->SetCustomSeparators(custom);
    source->SetSeparatorChar(kSeparator);
    source->AddColumn(u"Name", kGridColumnText);
    source->AddColumn(u"Level", kGridColumnReal);
    return source;
  }

  static std::u16string Text(CGridDataSource& source) {
    char16_t buffer[256];
    // GetRecordText writes a terminating null after the characters it counts, so the size passed
    // is one less than the buffer. A record longer than 255 characters would come back cut.
    const int count = source.GetRecordText(buffer, 255);
    return std::u16string(buffer, static_cast<std::size_t>(count));
  }

  // The records of a read as the remote grid services make it.
  static std::vector<std::u16string> Records(CGridDataSource& source) {
    std::vector<std::u16string> records;
    // MoveFirst starts again from the first line, so the result does not depend on where the
    // source stood. A file without matching lines gives an empty vector, and afterwards the source
    // stands past its last record.
    for (bool more = source.MoveFirst(); more; more = source.MoveNext()) records.push_back(Text(source));
    return records;
  }

  static void SetTag(std::u16string_view name, std::u16string_view value) {
    TagAddressKey key;
    // A failed ASSERT leaves only this helper, not the test that called it; the test goes on with
    // the tag unset.
    ASSERT_NE(DBGetVar(key, name), 0);
    CVWriteString(key, std::u16string(value), -1);
  }
};

TEST_F(GridTextFileTest, LinesBecomeRecordsThroughSeparatorsAndFilter) {
  struct Case {
    const char* name;
    Bytes file;
    Flags flags;
    std::u16string custom;
    std::u16string filter;
    std::vector<std::u16string> records;
    std::vector<std::int32_t> lines;
  } cases[] = {
      {"tab and comma together", Ansi("a\tb,c\r\nd,e\r\n"), kTabComma, u"", u"", {u"a|b|c", u"d|e"}, {1, 2}},
      {"comma only keeps the tab", Ansi("a\tb,c\r\n"), kComma, u"", u"", {u"a\tb|c"}, {1}},
      {"blank, semicolon and custom", Unicode(u"a b;c#d|e\r\n"), {0, 1, 0, 1, 1}, u"#|", u"", {u"a|b|c|d|e"}, {1}},
      {"custom characters off", Ansi("a#b\r\n"), {0, 0, 0, 0, 0}, u"#", u"", {u"a#b"}, {1}},
      {"every kind and a character beyond Latin-1", Unicode(u"a\tb c,d;e#f\u2022g\r\n"), {1, 1, 1, 1, 1}, u"#\u2022", u"",
       {u"a|b|c|d|e|f|g"}, {1}},
      {"empty lines are records without a filter", Ansi("x,1\r\n\r\ny,5\r\n"), kComma, u"", u"", {u"x|1", u"", u"y|5"},
       {1, 2, 3}},
      {"a filter judges empty lines without fields", Ansi("x,1\r\n\r\ny,5\r\n,7\r\nz,\r\n"), kComma, u"",
       u"Level > 1", {u"y|5", u"|7"}, {3, 4}},
      {"the map of record lines behind a filter", Ansi("a,1\nb,7\nc,2\nd,9\n"), kComma, u"", u"Level > 5 OR Name = 'c'",
       {u"b|7", u"c|2", u"d|9"}, {2, 3, 4}},
      {"UTF-16 without its mark", Utf16Le(u"a\u20AC,1\r\n"), kComma, u"", u"", {u"a\u20AC|1"}, {1}},
      {"Windows-1252", Ansi("\x80,1\r\n"), kComma, u"", u"Name = '\u20AC'", {u"\u20AC|1"}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(data() / "t.txt", c.file);
    auto source = Source("t.txt", c.flags, c.custom);
    ASSERT_TRUE(source->Open());
    ASSERT_TRUE(source->Query(c.filter));
    EXPECT_EQ(Records(*source), c.records);
    // Compared after Records has read to the end, when every matching line has been passed and has
    // its entry.
    EXPECT_EQ(source->GetRecordLines(), c.lines);
    // The source was opened for reading and writing; opening, filtering and reading must still
    // leave the bytes as they were.
    EXPECT_EQ(ReadBytes(data() / "t.txt"), c.file);
  }
}

TEST_F(GridTextFileTest, FieldsOfTheRecordAreCutAtTheSeparatorCharacter) {
  WriteBytes(data() / "t.txt", Ansi("Pump\t12.5,on\r\n"));
  auto source = Source("t.txt", kTabComma);
  ASSERT_TRUE(source->Open());
  ASSERT_TRUE(source->MoveFirst());
  std::u16string field;
  // The line becomes "Pump|12.5|on" and fields count from 0, so field 2 is "on" although just two
  // columns are declared. The cut follows the separator characters, not the columns.
  EXPECT_EQ(source->GetFieldText(field, 2), u"on");
  EXPECT_EQ(source->GetFieldDouble(1), 12.5);
}

TEST_F(GridTextFileTest, MoveToCountsRecordsFromOneAndRestartsBackwards) {
  WriteBytes(data() / "t.txt", Ansi("a,1\r\nb,2\r\nc,3\r\n"));
  // MoveTo(0) leaves an unread source before its first record but takes one that stands at record
  // 2 back to record 1. A target beyond the end reads all three lines, so the move fails with the
  // record number at 3 and no text; -1 taken as unsigned is 4294967295 and ends the same way.
  struct Case {
    std::int32_t from;  // records read before
    std::int32_t to;
    bool moved;
    std::int32_t record;
    std::u16string text;
  } cases[] = {
      {0, 0, true, 0, u""},       {2, 0, true, 1, u"a|1"},  {1, 1, true, 1, u"a|1"}, {3, 1, true, 1, u"a|1"},
      {1, 3, true, 3, u"c|3"},    {3, 2, true, 2, u"b|2"},
      // Past the end: the read that found nothing emptied the record.
      {1, 4, false, 3, u""},      {1, -1, false, 3, u""},  // as unsigned, beyond every record
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    auto source = Source("t.txt");
    ASSERT_TRUE(source->Open());
    // The first step has to be MoveFirst and the later ones MoveNext, so `from` is also the record
    // number before the move; 0 leaves the source just opened.
    for (std::int32_t i = 0; i < c.from; ++i) ASSERT_TRUE(i == 0 ? source->MoveFirst() : source->MoveNext());
    EXPECT_EQ(source->MoveTo(c.to), c.moved);
    EXPECT_EQ(source->GetRecordNumber(), c.record);
    if (c.record > 0) {
      EXPECT_EQ(Text(*source), c.text);
    }
  }
  // A closed source opens for the move.
  auto closed = Source("t.txt");
  closed->Open();
  closed->Close();
  EXPECT_TRUE(closed->MoveTo(2));
  EXPECT_EQ(Text(*closed), u"b|2");
}

TEST_F(GridTextFileTest, GetRecordTextCutsToTheSizeGiven) {
  WriteBytes(data() / "t.txt", Ansi("abc,def\r\n"));
  auto source = Source("t.txt");
  // Eight places are exactly enough for the seven characters of "abc|def" and the null. The x
  // filling makes the null visible: after the call with size 3, the text ends at index 3 because
  // the call put a null there.
  char16_t buffer[8] = {u'x', u'x', u'x', u'x', u'x', u'x', u'x', u'x'};
  EXPECT_EQ(source->GetRecordText(buffer, 7), 0);  // not open
  EXPECT_EQ(buffer[0], u'\0');
  ASSERT_TRUE(source->Open());
  ASSERT_TRUE(source->MoveFirst());
  EXPECT_EQ(source->GetRecordText(buffer, 3), 3);
  EXPECT_EQ(std::u16string(buffer), u"abc");
  EXPECT_EQ(source->GetRecordText(buffer, 7), 7);
  EXPECT_EQ(std::u16string(buffer), u"abc|def");
  // A size of 0 and a null buffer both give a count of 0 even with a current record.
  EXPECT_EQ(source->GetRecordText(buffer, 0), 0);
  EXPECT_EQ(source->GetRecordText(nullptr, 7), 0);
}

TEST_F(GridTextFileTest, EditsRewriteTheFileInItsOwnEncodingAndSeparators) {
  struct Case {
    const char* name;
    Bytes file;
    Flags flags;
    std::u16string filter;
    std::int32_t record;  // 0: AddRecord
    std::function<bool(CGridDataSourceTextFile&)> edit;
    Bytes result;
  } cases[] = {
      {"add with no separators writes commas", Ansi("a\r\n"), {0, 0, 0, 0, 0}, u"", 0,
       [](CGridDataSourceTextFile& s) { return s.AddRecord(u"x|y|z"); }, Ansi("a\r\nx,y,z\r\n")},
      {"add to a file without a last line end", Ansi("a,1"), kComma, u"", 0,
       [](CGridDataSourceTextFile& s) { return s.AddRecord(u"b|2"); }, Ansi("a,1\r\nb,2\r\n")},
      {"update keeps tab and comma in place", Ansi("h\r\na\tb,c\r\n"), kTabComma, u"", 2,
       [](CGridDataSourceTextFile& s) { return s.UpdateRecord(u"x|y|z|w"); }, Ansi("h\r\nx\ty,z\tw\r\n")},
      {"update behind a filter", Ansi("a,1\r\nb,7\r\nc,2\r\nd,9\r\n"), kComma, u"Level > 5", 2,
       [](CGridDataSourceTextFile& s) { return s.UpdateRecord(u"e|8"); }, Ansi("a,1\r\nb,7\r\nc,2\r\ne,8\r\n")},
      {"delete behind a filter", Ansi("a,1\r\nb,7\r\nc,2\r\nd,9\r\n"), kComma, u"Level > 5", 1,
       [](CGridDataSourceTextFile& s) { return s.DeleteRecord(); }, Ansi("a,1\r\nc,2\r\nd,9\r\n")},
      {"UTF-16 stays UTF-16", Unicode(u"\u20AC,1\r\nb,2\r\n"), kComma, u"", 1,
       [](CGridDataSourceTextFile& s) { return s.UpdateRecord(u"\u0416|3"); }, Unicode(u"\u0416,3\r\nb,2\r\n")},
      {"Windows-1252 stays Windows-1252", Ansi("a,1\r\nb,2\r\n"), kComma, u"", 2,
       [](CGridDataSourceTextFile& s) { return s.UpdateRecord(u"\u20AC|\u00E9"); }, Ansi("a,1\r\n\x80,\xE9\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(data() / "t.txt", c.file);
    auto source = Source("t.txt", c.flags);
    ASSERT_TRUE(source->Open());
    // The filter has to be in place before MoveTo, because it decides which line a record number
    // means.
    ASSERT_TRUE(source->Query(c.filter));
    if (c.record > 0) {
      ASSERT_TRUE(source->MoveTo(c.record));
    }
    EXPECT_TRUE(source->CanEditRecords());
    EXPECT_TRUE(c.edit(*source));
    EXPECT_EQ(ReadBytes(data() / "t.txt"), c.result);
    // Open again, before the first record.
    EXPECT_TRUE(source->IsOpen());
    // The position does not survive an edit: a caller must move to a record again before the next
    // update or delete.
    EXPECT_EQ(source->GetRecordNumber(), 0);
    // Counts the entries of the data folder. The new copy is written beside the file and renamed
    // over it, so a copy left behind would make this 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data()), {}), 1);
  }
}

// Open leaves the source before its first record, so DeleteRecord and UpdateRecord have nothing to
// act on until a move succeeds. The last case does make that move, to show that the read-only
// setting refuses the update even with a current record.
TEST_F(GridTextFileTest, EditsThatCannotBeMadeChangeNothing) {
  const Bytes file = Ansi("a,1\r\nb,2\r\n");
  struct Case {
    const char* name;
    std::function<bool(CGridDataSourceTextFile&)> edit;
  } cases[] = {
      {"delete without a current record", [](CGridDataSourceTextFile& s) { return s.Open() && s.DeleteRecord(); }},
      {"update without a current record", [](CGridDataSourceTextFile& s) { return s.Open() && s.UpdateRecord(u"x"); }},
      {"delete on a closed source", [](CGridDataSourceTextFile& s) { return s.DeleteRecord(); }},
      {"update on a closed source", [](CGridDataSourceTextFile& s) { return s.UpdateRecord(u"x"); }},
      {"add with the read-only setting",
       [](CGridDataSourceTextFile& s) {
         s.SetReadOnly(1);
         return s.AddRecord(u"x");
       }},
      {"update with the read-only setting",
       [](CGridDataSourceTextFile& s) {
         s.SetReadOnly(1);
         return s.Open() && s.MoveFirst() && s.UpdateRecord(u"x");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(data() / "t.txt", file);
    auto source = Source("t.txt");
    EXPECT_FALSE(c.edit(*source));
    EXPECT_EQ(ReadBytes(data() / "t.txt"), file);
  }
}

TEST_F(GridTextFileTest, AFailedRewriteLeavesTheFileWholeAndNothingBehind) {
  std::string content;
  // The 2000 lines come to 22890 bytes, far more than the 1024 the limit below allows, so the
  // rewritten copy cannot fit. Numbering starts at 0, which makes record 5 the line "line4,1".
  for (int i = 0; i < 2000; ++i) content += "line" + std::to_string(i) + ",1\r\n";
  WriteBytes(data() / "t.txt", Ansi(content));
  auto source = Source("t.txt");
  ASSERT_TRUE(source->Open());
  ASSERT_TRUE(source->MoveTo(5));

  // The new copy cannot grow past 1 KB: its write fails before the rename.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // A write beyond the file size limit raises SIGXFSZ, which by default ends the process. Ignored,
  // it lets the write fail with an error that UpdateRecord can turn into false, so this must come
  // before the limit is lowered.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only the soft limit is lowered. The hard limit stays, since an ordinary process could not
  // raise it again to restore the old state.
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  CapturedLog log;
  const bool updated = source->UpdateRecord(u"x|2");
  // The limit holds for the whole process, so it is lifted before the expectations run, and before
  // the old signal handling returns.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(updated);
  EXPECT_TRUE(log.Has({u"cannot be rewritten", u"t.txt"}));
  EXPECT_EQ(ReadBytes(data() / "t.txt"), Ansi(content));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data()), {}), 1);
  // The source reads on from its first record.
  EXPECT_TRUE(source->MoveTo(5));
  EXPECT_EQ(Text(*source), u"line4|1");
}

TEST_F(GridTextFileTest, ReadOnlyFilesAndOtherWritersLeaveTheSourceReadingOnly) {
  WriteBytes(data() / "t.txt", Ansi("a,1\r\n"));
  auto writer = Source("t.txt");
  ASSERT_TRUE(writer->Open());
  EXPECT_FALSE(writer->IsReadOnly());
  EXPECT_EQ(writer->GetOpenMode(), CGridDataSourceTextFile::OpenMode::readWrite);

  // A second opener finds the file locked by the first.
  auto reader = Source("t.txt");
  // The open succeeds in spite of the lock, just with a lesser mode; callers that mean to edit
  // must look at IsReadOnly rather than at the result of Open.
  ASSERT_TRUE(reader->Open());
  EXPECT_EQ(reader->GetOpenMode(), CGridDataSourceTextFile::OpenMode::read);
  EXPECT_TRUE(reader->IsReadOnly());
  EXPECT_TRUE(reader->CanEditRecords());  // the setting allows it, the open does not
  EXPECT_TRUE(reader->MoveFirst());
  EXPECT_FALSE(reader->UpdateRecord(u"x|2"));
  EXPECT_FALSE(reader->AddRecord(u"x|2"));
  EXPECT_EQ(ReadBytes(data() / "t.txt"), Ansi("a,1\r\n"));

  // The writer's edit keeps the lock across the rewrite.
  ASSERT_TRUE(writer->AddRecord(u"b|2"));
  // The rewrite has put a new file under the name, so this open meets a different file from the
  // first one and must find that locked as well. The mode is settled at each open: the reader
  // gains write access by opening again once the writer has closed.
  ASSERT_TRUE(reader->Open());
  EXPECT_TRUE(reader->IsReadOnly());
  writer->Close();
  ASSERT_TRUE(reader->Open());
  EXPECT_FALSE(reader->IsReadOnly());

  // A file nobody may write (the read-only attribute).
  reader->Close();
  // The reader is closed first because an open source answers IsReadOnly from its open mode, while
  // a closed one looks at the file's permissions.
  ASSERT_EQ(::chmod((data() / "t.txt").c_str(), 0444), 0);
  EXPECT_TRUE(reader->IsReadOnly());  // closed: the attribute answers
  ASSERT_TRUE(reader->Open());
  EXPECT_EQ(reader->GetOpenMode(), CGridDataSourceTextFile::OpenMode::read);
  EXPECT_TRUE(reader->IsReadOnly());
  EXPECT_TRUE(reader->MoveFirst());
  EXPECT_FALSE(reader->AddRecord(u"c|3"));
  EXPECT_EQ(ReadBytes(data() / "t.txt"), Ansi("a,1\r\nb,2\r\n"));

  // The read-only setting opens for reading only and refuses edits.
  ASSERT_EQ(::chmod((data() / "t.txt").c_str(), 0644), 0);
  auto setting = Source("t.txt");
  setting->SetReadOnly(1);
  EXPECT_FALSE(setting->CanEditRecords());
  EXPECT_TRUE(setting->IsReadOnly());
  ASSERT_TRUE(setting->Open());
  EXPECT_EQ(setting->GetOpenMode(), CGridDataSourceTextFile::OpenMode::read);
}

TEST_F(GridTextFileTest, FilesThatCannotBeOpenedGiveTheLastFileError) {
  // The missing file needs the read-only setting, because an open for writing would create it; in
  // a missing folder that creation fails too, hence ENOENT in both. "data" lies inside the project
  // and fails with EISDIR when opened as a file. The empty name joins to the project folder
  // itself, which the confinement check refuses with EACCES before that.
  struct Case {
    const char* name;
    std::u16string fileName;
    std::int32_t readOnly;
    FileErrorCause cause;
    int code;
    std::u16string logged;
  } cases[] = {
      {"missing, read only", u"data\\missing.txt", 1, FileErrorCause::fileNotFound, ENOENT, u"cannot be opened"},
      {"missing folder", u"data\\none\\missing.txt", 0, FileErrorCause::fileNotFound, ENOENT, u"cannot be opened"},
      {"a folder", u"data", 0, FileErrorCause::accessDenied, EISDIR, u"cannot be opened"},
      {"the project folder itself", u"", 0, FileErrorCause::accessDenied, EACCES, u"inside the project folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    CGridDataSourceTextFile source;
    source.SetFileName(c.fileName);
    source.SetReadOnly(c.readOnly);
    EXPECT_FALSE(source.Open());
    EXPECT_FALSE(source.IsOpen());
    EXPECT_EQ(source.GetLastFileErrorCause(), static_cast<std::int32_t>(c.cause));
    EXPECT_EQ(source.GetLastFileErrorCode(), c.code);
    EXPECT_TRUE(log.Contains(c.logged)) << Utf16ToUtf8(log.Text());
    EXPECT_FALSE(source.MoveFirst());
    EXPECT_FALSE(source.MoveTo(1));
  }
  // A read-only open must not create the file it fails to find.
  EXPECT_FALSE(std::filesystem::exists(data() / "missing.txt"));
}

TEST_F(GridTextFileTest, OpenCreatesAMissingFileForWriting) {
  auto source = Source("new.txt");
  ASSERT_TRUE(source->Open());
  EXPECT_FALSE(source->MoveFirst());
  ASSERT_TRUE(source->AddRecord(u"a|1"));
  // A file the source created itself is UTF-16LE with its mark once a record is added, whereas an
  // existing file keeps the encoding it has.
  EXPECT_EQ(ReadBytes(data() / "new.txt"), Unicode(u"a,1\r\n"));
}

TEST_F(GridTextFileTest, FileNamesAreConfinedToTheProjectFolder) {
  // Lies in the parent of the project folder, where "..\outside.txt" and "data/../../outside.txt"
  // both lead once their dots are resolved.
  const std::filesystem::path outside = temp_.path() / "outside.txt";
  WriteBytes(outside, Ansi("secret,1\r\n"));
  std::filesystem::create_symlink(outside, data() / "link.txt");
  std::filesystem::create_directories(data() / "sub");
  WriteBytes(data() / "sub" / "in.txt", Ansi("a,1\r\n"));
  std::filesystem::create_symlink(data() / "sub" / "in.txt", data() / "inner.txt");
  SetTag(u"FileTag", u"data\\sub\\in.txt");

  // Every case that opens reaches the same file, sub/in.txt, by a different route, so "a|1" is the
  // right first record for each. "DATA\Sub\IN.txt" finds it although the file system here tells
  // upper from lower case.
  struct Case {
    const char* name;
    std::u16string fileName;
    bool opens;
  } cases[] = {
      {"an absolute path outside", Utf8ToUtf16(outside.string()), false},
      {"a ../ escape", u"..\\outside.txt", false},
      {"a ../ escape with slashes", u"data/../../outside.txt", false},
      {"a missing file outside", u"..\\new.txt", false},
      {"a symbolic link out of the project", u"data\\link.txt", false},
      {"a name built from a tag", u"{FileTag}", true},
      {"an absolute path inside", Utf8ToUtf16((data() / "sub" / "in.txt").string()), true},
      {"a ../ that stays inside", u"data\\sub\\..\\sub\\in.txt", true},
      {"a link inside the project", u"data\\inner.txt", true},
      {"letter case as the device ignores it", u"DATA\\Sub\\IN.txt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    CGridDataSourceTextFile source;
    source.SetSeparatorChar(kSeparator);
    source.SetFileName(c.fileName);
    EXPECT_EQ(source.Open(), c.opens);
    if (c.opens) {
      ASSERT_TRUE(source.MoveFirst());
      EXPECT_EQ(Text(source), u"a|1");
      continue;
    }
    EXPECT_EQ(source.GetLastFileErrorCause(), static_cast<std::int32_t>(FileErrorCause::accessDenied));
    EXPECT_EQ(source.GetLastFileErrorCode(), EACCES);
    EXPECT_TRUE(log.Contains(u"does not lie inside the project folder"));
    // A refused open must also leave no way to write: the edit fails rather than falling back on
    // the name.
    EXPECT_FALSE(source.AddRecord(u"x|1"));
  }
  EXPECT_EQ(ReadBytes(outside), Ansi("secret,1\r\n"));
  // Opening for writing creates missing files, so the folder check has to come before that step;
  // otherwise "..\new.txt" would now exist.
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / "new.txt"));
  // The link inside was edited through to its file, and stays a link.
  auto linked = Source("inner.txt");
  ASSERT_TRUE(linked->Open());
  ASSERT_TRUE(linked->AddRecord(u"b|2"));
  // The rename must go over the resolved path. Over the link's own name it would replace the link
  // with a plain file and leave sub/in.txt without the new record.
  EXPECT_TRUE(std::filesystem::is_symlink(data() / "inner.txt"));
  EXPECT_EQ(ReadBytes(data() / "sub" / "in.txt"), Ansi("a,1\r\nb,2\r\n"));
}

TEST_F(GridTextFileTest, AFilterThatDoesNotParseLetsNoLineThrough) {
  WriteBytes(data() / "t.txt", Ansi("a,1\r\nb,7\r\n"));
  auto source = Source("t.txt");
  ASSERT_TRUE(source->Open());
  CapturedLog log;
  EXPECT_FALSE(source->Query(u"Name = 'a"));
  EXPECT_TRUE(log.Has({u"does not parse", u"Name = 'a", u"Unterminated literal string"}));
  // The failed filter stays in force and hides every line instead of falling back to all lines.
  // The next valid Query replaces it without another Open.
  EXPECT_FALSE(source->MoveFirst());
  EXPECT_TRUE(source->Query(u"Level > 5"));
  EXPECT_EQ(Records(*source), std::vector<std::u16string>{u"b|7"});
}

TEST_F(GridTextFileTest, SettingsTextsAreReadThroughTheRequestsTokenizer) {
  // The tokens are the file name, the five separator flags, the custom characters and the
  // read-only setting. A lone "\r" stands for an empty text, and the custom characters end at a
  // tab, which is why a bar can be among them. Missing tokens count as 0 or empty: "f.txt|1" sets
  // the tab flag and clears the rest.
  struct Case {
    const char* name;
    std::u16string request;  // started by the request, which takes its own first token
    std::u16string settings;
    std::u16string fileName;
    Flags flags;
    std::u16string custom;
    std::int32_t readOnly;
  } cases[] = {
      {"whole", u"", u"data\\t.txt|1|0|1|0|1\t#$\t1", u"data\\t.txt", {1, 0, 1, 0, 1}, u"#$", 1},
      {"an empty name and no custom characters", u"", u"\r|0|0|1|0|0\t\r\t0", u"", {0, 0, 1, 0, 0}, u"", 0},
      {"a bar among the custom characters", u"", u"f.txt\t0\t0\t0\t0\t1\t|\t0", u"f.txt", {0, 0, 0, 0, 1}, u"|", 0},
      {"missing tokens", u"", u"f.txt|1", u"f.txt", {1, 0, 0, 0, 0}, u"", 0},
      {"from the request", u"GRID|g.txt|0|1|0|1|0\t\r\t1", u"", u"g.txt", {0, 1, 0, 1, 0}, u"", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTextTokenizer tokenizer;
    if (!c.request.empty()) {
      tokenizer.Start(c.request);
      // Takes "GRID", as the request's own reader would, so the settings start at the next token.
      // The empty settings text makes ReadSettingsText read on from there instead of starting a
      // new text.
      tokenizer.Next();
    }
    CGridDataSourceTextFile source;
    // Old characters show that a missing or empty token clears the setting rather than leaving it.
    source.SetCustomSeparators(u"old");
    source.ReadSettingsText(c.settings, tokenizer);
    EXPECT_EQ(source.GetFileName(), c.fileName);
    EXPECT_EQ(source.GetSeparatorFlags(), c.flags);
    EXPECT_EQ(source.GetCustomSeparators(), c.custom);
    EXPECT_EQ(source.GetReadOnlySetting(), c.readOnly);
  }
  // Only 1023 characters of a settings text count.
  CTextTokenizer tokenizer;
  CGridDataSourceTextFile source;
  // The name alone fills the 1023 characters, so "xyz" and the flags behind it are dropped. The
  // flags then read as missing, which switches off even the comma that is on by default.
  source.ReadSettingsText(std::u16string(1023, u'n') + u"xyz|1|1|1|1|1", tokenizer);
  EXPECT_EQ(source.GetFileName(), std::u16string(1023, u'n'));
  EXPECT_EQ(source.GetSeparatorFlags(), (Flags{0, 0, 0, 0, 0}));
}

TEST(GridTextFileSettings, ArchivesAndSettingsStreamsKeepTheirBytes) {
  CGridDataSourceTextFile source;
  source.SetFileName(u"a.txt");
  source.SetSeparatorFlags({1, 0, 1, 0, 1});
  source.SetCustomSeparators(u"#");
  source.SetReadOnly(1);
  // The archive holds a 16-bit version, the name, five 16-bit flags, the custom characters and a
  // 16-bit read-only setting. Files already stored depend on this order and these widths; version
  // 0 ends after the custom characters.
  const Bytes archived = Concat({Bytes16(1), ArchiveString(u"a.txt"), Bytes16(1), Bytes16(0), Bytes16(1), Bytes16(0),
                                 Bytes16(1), ArchiveString(u"#"), Bytes16(1)});
  EXPECT_EQ(Archived(source), archived);

  struct Case {
    const char* name;
    Bytes bytes;
    Flags flags;
    std::int32_t readOnly;
  } cases[] = {
      {"version 1", archived, {1, 0, 1, 0, 1}, 1},
      {"version 0 has no read-only setting",
       Concat({Bytes16(0), ArchiveString(u"a.txt"), Bytes16(0), Bytes16(1), Bytes16(0), Bytes16(1), Bytes16(0),
               ArchiveString(u"#")}),
       {0, 1, 0, 1, 0},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CGridDataSourceTextFile loaded;
    // A value neither case expects: version 0 carries no read-only setting, so the load itself
    // must set it to 0.
    loaded.SetReadOnly(7);
    CByteBuffer buffer;
    LoadBytes(buffer, c.bytes);
    CArchive archive(buffer, CArchive::load);
    loaded.Serialize(archive);
    EXPECT_EQ(loaded.GetFileName(), u"a.txt");
    EXPECT_EQ(loaded.GetSeparatorFlags(), c.flags);
    EXPECT_EQ(loaded.GetCustomSeparators(), u"#");
    EXPECT_EQ(loaded.GetReadOnlySetting(), c.readOnly);
  }
  // An archive cut short fails the load with a log line.
  CapturedLog log;
  CByteBuffer cut;
  // Three bytes remove the whole read-only setting and the last byte of the custom characters, so
  // the load breaks off inside a text.
  LoadBytes(cut, Bytes(archived.begin(), archived.end() - 3));
  CArchive archive(cut, CArchive::load);
  CGridDataSourceTextFile loaded;
  EXPECT_THROW(loaded.Serialize(archive), CArchiveException);
  EXPECT_GT(log.Count(), 0u);

  // The binary settings.
  const Bytes settings = Concat({ArchiveString(u"b.txt"), Bytes32(0), Bytes32(1), Bytes32(0), Bytes32(1), Bytes32(1),
                                 ArchiveString(u";#"), Bytes32(1)});
  CByteBuffer stream;
  LoadBytes(stream, settings);
  CGridDataSourceTextFile read;
  read.ReadSettings(stream);
  EXPECT_EQ(read.GetFileName(), u"b.txt");
  EXPECT_EQ(read.GetSeparatorFlags(), (Flags{0, 1, 0, 1, 1}));
  EXPECT_EQ(read.GetCustomSeparators(), u";#");
  EXPECT_EQ(read.GetReadOnlySetting(), 1);
  EXPECT_EQ(stream.GetPosition(), settings.size());

  CapturedLog shortLog;
  CByteBuffer shortStream;
  // Cuts the 4-byte read-only setting in half. Everything before it is kept, the setting stays 0,
  // and the early end is logged without an exception, unlike the archive load.
  LoadBytes(shortStream, Bytes(settings.begin(), settings.end() - 2));
  CGridDataSourceTextFile partly;
  partly.ReadSettings(shortStream);
  EXPECT_EQ(partly.GetCustomSeparators(), u";#");
  EXPECT_EQ(partly.GetReadOnlySetting(), 0);
  EXPECT_TRUE(shortLog.Contains(u"settings stream ends early"));
}

TEST(GridTextFileSettings, CopyingTakesTheSettingsAndCopyFromTheReadOnlySettingToo) {
  CGridDataSourceTextFile from;
  from.SetFileName(u"a.txt");
  from.SetSeparatorFlags({1, 1, 0, 1, 1});
  from.SetCustomSeparators(u"#");
  from.SetReadOnly(1);
  from.AddColumn(u"Name", kGridColumnText);

  CGridDataSourceTextFile settings;
  // CopySettings takes the name and the separators but leaves out the read-only setting and the
  // columns; CopyFrom below takes those as well and returns the object it was called on.
  settings.CopySettings(from);
  EXPECT_EQ(settings.GetFileName(), u"a.txt");
  EXPECT_EQ(settings.GetSeparatorFlags(), (Flags{1, 1, 0, 1, 1}));
  EXPECT_EQ(settings.GetCustomSeparators(), u"#");
  EXPECT_EQ(settings.GetReadOnlySetting(), 0);
  EXPECT_EQ(settings.GetColumnCount(), 0u);

  CGridDataSourceTextFile all;
  EXPECT_EQ(all.CopyFrom(from), &all);
  EXPECT_EQ(all.GetFileName(), u"a.txt");
  EXPECT_EQ(all.GetReadOnlySetting(), 1);
  EXPECT_EQ(all.GetColumnCount(), 1u);

  // Another class's settings are not taken.
  CGridDataSource base;
  // A plain CGridDataSource has no file name or separators to give, so the settings copied earlier
  // have to survive this call.
  settings.CopySettings(base);
  EXPECT_EQ(settings.GetFileName(), u"a.txt");
}

TEST(GridTextFileSettings, TheClassIsMadeByItsName) {
  std::unique_ptr<CObject> made = CreateObjectByClassName("CGridDataSourceTextFile");
  // `made` keeps ownership; the cast gives a view of the same object and would be null if the name
  // led to another class.
  auto* source = dynamic_cast<CGridDataSourceTextFile*>(made.get());
  ASSERT_NE(source, nullptr);
  // The class schema stays 0 although archives carry version 1: Serialize writes and reads that
  // version itself as the first value.
  EXPECT_EQ(source->GetRuntimeClass()->m_wSchema, 0);
  EXPECT_EQ(source->GetSeparatorFlags(), kComma);
  EXPECT_FALSE(source->IsOpen());
}

}  // namespace
}  // namespace zorvik
