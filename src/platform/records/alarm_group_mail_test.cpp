/*
 * Checks loading, defaults and copying of group e-mail definitions, and the slots of the mail
 * queue. The file tests build archive bytes, write them to a temporary folder and load them, then
 * compare the fields and the captured log. Broken archives must end in the defaults and one log
 * line with the offset of the failed field, while a missing file must change and log nothing.
 * Texts, Words and HasDefaults carry the comparisons of whole definitions.
 */
#include "platform/records/alarm_group_mail.h"
#include "platform/records/alarm_group_mail_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "testing/captured_log.h"
#include "testing/test_files.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

using test::Bytes;
using test::Archive;
using test::DefinitionFile;

// Ties references, not copies, so the definition must outlive the tuple. A text field added to the
// definition has to be added here too, or the comparisons will miss it.
auto Texts(const CAlarmGroupDef& d) {
  return std::tie(d.Recipients, d.SecondRecipients, d.ThirdRecipients, d.Subject, d.StatusTag, d.ErrorTag, d.Separator,
                  d.SendTrigger, d.MaximumMessages, d.CountTag, d.ClearTrigger, d.SuppressionTag);
}
// The numeric counterpart of Texts, including the column arrays and their count.
auto Words(const CAlarmGroupDef& d) {
  return std::tie(d.Enabled, d.SubjectMode, d.SeparateMessages, d.NoRequeue, d.MailOnActivation,
                  d.MailOnAcknowledgement, d.MailOnNormalization, d.DateTimeParts, d.ColumnCount, d.ColumnEnabled,
                  d.ColumnOrder);
}
// The tag references are in neither tuple, so tests that care about them check them separately.
bool HasDefaults(const CAlarmGroupDef& d) {
  const CAlarmGroupDef fresh;
  return Texts(d) == Texts(fresh) && Words(d) == Words(fresh);
}

// Write uses the same path on each call, so a test loads one file at a time. The log is captured
// for the whole test, which lets a test assert that nothing was logged.
class AlarmGroupDefFile : public ::testing::Test {
 protected:
  std::filesystem::path Write(const Bytes& bytes) {
    const auto path = folder_ / "alarm001.aem";
    test::WriteBytes(path, bytes);
    return path;
  }
  test::TempFolder folder_;
  test::CapturedLog log_;
};

TEST(AlarmGroupDef, ANewDefinitionHoldsTheDefaults) {
  const CAlarmGroupDef d;
  EXPECT_EQ(d.SendTrigger, u"minute");
  EXPECT_EQ(d.MaximumMessages, u"1000");
  EXPECT_EQ(std::tie(d.MailOnActivation, d.MailOnAcknowledgement, d.MailOnNormalization), std::make_tuple(1, 0, 0));
  EXPECT_EQ(std::tie(d.Enabled, d.SubjectMode, d.SeparateMessages, d.NoRequeue), std::make_tuple(0, 0, 0, 0));
  EXPECT_EQ(d.ColumnCount, 15);
  // Four ones match kDefaultEnabledColumns; the other eleven kinds are off but still have a place
  // in the order.
  EXPECT_EQ(d.ColumnEnabled, (std::vector<std::uint16_t>{1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(d.ColumnOrder, (std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
  EXPECT_EQ(d.Separator, u" ");
  EXPECT_EQ(d.DateTimeParts, (std::array<std::uint16_t, 7>{1, 1, 1, 1, 1, 1, 0}));
  EXPECT_EQ(d.Recipients, u"");
  EXPECT_EQ(d.SendTriggerRef, TagAddressKey{});
}

TEST_F(AlarmGroupDefFile, VersionsAndStringFormsLoad) {
  // Each file is made by a call: built in place in the table, GCC 12 takes its default subject
  // for uninitialised when the table is destroyed.
  const auto made = [](DefinitionFile file) { return file; };
  const struct {
    const char* name;
    DefinitionFile file;
    std::u16string maximum;
    std::uint16_t noRequeue;
  } cases[] = {
      {"version 0, ANSI: the number as text", made({.version = 0, .unicode = false}), u"250", 0},
      {"version 1, Unicode: no requeue stays 0", made({.version = 1}), u"250", 0},
      {"version 2, Unicode", made({.version = 2}), u"250", 1},
      {"version 2, ANSI", made({.version = 2, .unicode = false}), u"250", 1},
      {"a higher version reads as 2", made({.version = 9}), u"250", 1},
      {"ANSI is Windows-1252", made({.unicode = false, .subject = u"\u20AC \u00E9t\u00E9"}), u"250", 1},
      {"Unicode beyond Latin", made({.subject = u"\u8B66\u5831"}), u"250", 1},
  };
  // Taken by value, so that Build runs on a modifiable file and not on the const table entry.
  for (auto c : cases) {
    CAlarmGroupDef d;
    ASSERT_TRUE(d.Load(Write(c.file.Build()))) << c.name << Utf16ToUtf8(log_.Text());
    // Version 0 stores the maximum as a number and later versions as text; both must come out as
    // the text "250".
    EXPECT_EQ(d.MaximumMessages, c.maximum) << c.name;
    // Versions 0 and 1 carry no such word, so the 0 of the new definition remains.
    EXPECT_EQ(d.NoRequeue, c.noRequeue) << c.name;
    EXPECT_EQ(d.Subject, c.file.subject) << c.name;
    EXPECT_EQ(std::tie(d.Recipients, d.SecondRecipients, d.ThirdRecipients, d.StatusTag, d.ErrorTag, d.Separator,
                       d.SendTrigger, d.CountTag, d.ClearTrigger, d.SuppressionTag),
              std::make_tuple(u"ops@plant", u"", u"boss@plant", u"MailStatus", u"MailError", u" - ", u"SendNow",
                              u"MailCount", u"MailClear", u"MailMute"))
        << c.name;
    // MailOnActivation is 0 and the next two are 1, the reverse of the defaults, so a skipped read
    // would show.
    EXPECT_EQ(std::tie(d.Enabled, d.SubjectMode, d.SeparateMessages, d.MailOnActivation, d.MailOnAcknowledgement,
                       d.MailOnNormalization),
              std::make_tuple(1, 1, 1, 0, 1, 1))
        << c.name;
    EXPECT_EQ(d.DateTimeParts, (std::array<std::uint16_t, 7>{0, 1, 0, 1, 0, 1, 1})) << c.name;
    // The 15 column kinds are stored in descending order, so the first is 14 where the default has
    // 0.
    EXPECT_EQ(d.ColumnOrder.front(), 14) << c.name;
  }
  EXPECT_EQ(log_.Count(), 0u) << Utf16ToUtf8(log_.Text());
}

TEST_F(AlarmGroupDefFile, TheColumnArraysTakeTheFilesCount) {
  // None of these is the default 15: 0 gives empty arrays, 1 shrinks them and 20 makes them grow.
  for (std::uint16_t columns : {0, 1, 20}) {
    CAlarmGroupDef d;
    ASSERT_TRUE(d.Load(Write(DefinitionFile{.columns = columns}.Build())));
    EXPECT_EQ(d.ColumnCount, columns);
    ASSERT_EQ(d.ColumnEnabled.size(), columns);
    ASSERT_EQ(d.ColumnOrder.size(), columns);
    if (columns == 20) {
      // The last elements show that both arrays were read to their end, not just resized.
      EXPECT_EQ(d.ColumnEnabled[19], 1);
      EXPECT_EQ(d.ColumnOrder[0], 19);
      EXPECT_EQ(d.ColumnOrder[19], 0);
    }
  }
}

TEST_F(AlarmGroupDefFile, BrokenFilesGiveTheDefaultsAndOneLineWithTheOffset) {
  DefinitionFile full;
  const Bytes whole = full.Build();
  // The cut falls six bytes after the send trigger's start, yet the expected offset is that start,
  // because a failed read does not move the position.
  Bytes cutInString(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(full.sendTriggerOffset + 6));
  // Version and Enabled take two bytes each, so the first recipient text starts at offset 4, where
  // this case and the next must fail.
  Bytes pastTheEnd = Archive().Word(2).Word(1).bytes;
  pastTheEnd.push_back(200);  // an ANSI length of 200 with 10 bytes behind it
  pastTheEnd.resize(pastTheEnd.size() + 10, 'x');
  Bytes allOnes = Archive().Word(2).Word(1).bytes;
  for (std::uint8_t b : {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x41}) allOnes.push_back(b);
  // Every field of version 0 up to the column count, then 65535 columns of which two words follow.
  Archive columns;
  // Version 0 has no NoRequeue word, so the three mail switches directly follow SeparateMessages.
  columns.Word(0).Word(1).Ansi("").Ansi("").Ansi("").Word(0).Ansi("").Word(0).Word(1).Word(0).Word(0);
  columns.Ansi("").Ansi("");
  for (int i = 0; i < 7; ++i) columns.Word(1);
  columns.Word(65535);
  // Taken after the count and before the array, since the count itself reads well and only the
  // array fails: 65535 columns need 131070 bytes and 4 follow.
  const std::size_t columnsAt = columns.Size();
  columns.Word(1).Word(1);
  // "he" is read as the version and "ll" as Enabled; the "o" at offset 4 is then a text length of
  // 111, with only 23 bytes behind it.
  const std::string text = "hello world, not an archive\n";
  const Bytes notAnArchive(text.begin(), text.end());

  const struct {
    const char* name;
    Bytes bytes;
    std::size_t offset;
  } cases[] = {
      {"cut inside a string", cutInString, full.sendTriggerOffset},
      {"a string running past the end", pastTheEnd, 4},
      {"a length of 0xFFFFFFFF", allOnes, 4},
      {"65535 columns in a short file", columns.bytes, columnsAt},
      {"not an archive", notAnArchive, 4},
      {"an empty file", {}, 0},
      {"cut inside the version", {0x02}, 0},
  };
  for (const auto& c : cases) {
    // A log of its own for each case, so that the count of one line is not carried over from the
    // case before.
    test::CapturedLog log;
    CAlarmGroupDef d;
    // Set beforehand so that the defaults found afterwards must come from the reset.
    d.Recipients = u"left over";
    d.SendTriggerRef = {5, 0, 0, 0, 0};
    const auto path = Write(c.bytes);
    EXPECT_FALSE(d.Load(path)) << c.name;
    EXPECT_TRUE(HasDefaults(d)) << c.name;
    // The reset replaces the whole object, so a failed load clears the tag references as well.
    EXPECT_EQ(d.SendTriggerRef, TagAddressKey{}) << c.name;
    ASSERT_EQ(log.Count(), 1u) << c.name << Utf16ToUtf8(log.Text());
    EXPECT_TRUE(log.Has({Utf8ToUtf16(path.string()), FormatWide(u"offset %u", c.offset)}))
        << c.name << Utf16ToUtf8(log.Text());
  }
}

TEST_F(AlarmGroupDefFile, AMissingFileChangesNothingAndLogsNothing) {
  CAlarmGroupDef d;
  d.Recipients = u"kept";
  EXPECT_FALSE(d.Load(folder_ / "alarm002.eml"));
  EXPECT_EQ(d.Recipients, u"kept");
  EXPECT_EQ(log_.Count(), 0u);

  // A folder in place of the file is an error worth a line.
  EXPECT_FALSE(d.Load(folder_.path()));
  // Unlike a missing file, this failure resets the definition, so the "kept" recipient is gone.
  EXPECT_TRUE(HasDefaults(d));
  EXPECT_TRUE(log_.Has({Utf8ToUtf16(folder_.path().string()), u"cannot be read"})) << Utf16ToUtf8(log_.Text());
}

TEST(AlarmGroupDef, AssignmentAndResetCopyEveryField) {
  CAlarmGroupDef source;
  // 20 columns against the target's 15, so the assignment has to resize both arrays and the reset
  // has to shrink them again.
  source.ColumnCount = 20;
  source.ColumnEnabled.assign(20, 1);
  source.ColumnOrder.assign(20, 3);
  source.Recipients = u"a@b";
  source.CountTagRef = {9, 0, 0, 0, 0};
  CAlarmGroupDef target;
  target = source;
  EXPECT_EQ(Texts(target), Texts(source));
  EXPECT_EQ(Words(target), Words(source));
  EXPECT_EQ(target.CountTagRef, source.CountTagRef);
  target.ResetToDefaults();
  EXPECT_TRUE(HasDefaults(target));
  EXPECT_EQ(target.CountTagRef, TagAddressKey{});
}

TEST(AlarmGroupMail, StartsWithFiftyEmptyMessagesAndGrowsByFifty) {
  CAlarmGroupMail mail;
  EXPECT_EQ(mail.Queue.size(), 50u);
  EXPECT_EQ(mail.MailId, -1);
  EXPECT_EQ(mail.Count, 0);
  EXPECT_TRUE(HasDefaults(mail.Definition));
  EXPECT_EQ(mail.InFlight.Body, u"");

  // Index 49 is the last that fits without growth; 50 below is the first that needs it.
  mail.QueueSlot(49).Subject = u"last of the first fifty";
  EXPECT_EQ(mail.Queue.size(), 50u);
  mail.QueueSlot(50).Body = u"first of the next";
  EXPECT_EQ(mail.Queue.size(), 100u);
  // Two steps are needed here, from 100 to 150 and then to 200.
  mail.QueueSlot(170);
  EXPECT_EQ(mail.Queue.size(), 200u);
  // Growth appends empty messages behind the present ones, so what was written earlier must still
  // be in place.
  EXPECT_EQ(mail.Queue[49].Subject, u"last of the first fifty");
  EXPECT_EQ(mail.Queue[50].Body, u"first of the next");
  EXPECT_EQ(mail.Queue[51].Body, u"");
}

TEST(AlarmMailMessage, CopiesCarryTheFiveTexts) {
  // The five texts follow the order of declaration; FailedSends is left out and stays 0.
  CAlarmMailMessage message{u"to", u"cc", u"bcc", u"subject", u"body"};
  CAlarmMailMessage copy(message);
  EXPECT_EQ(std::tie(copy.Recipients, copy.SecondRecipients, copy.ThirdRecipients, copy.Subject, copy.Body),
            std::make_tuple(u"to", u"cc", u"bcc", u"subject", u"body"));
  CAlarmMailMessage assigned;
  assigned = message;
  EXPECT_EQ(assigned.Body, u"body");
}

}  // namespace
}  // namespace zorvik
