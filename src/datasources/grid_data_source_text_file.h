// The grid source whose records are the lines of a text file (UTF-16LE with the mark FF FE, or
// Windows-1252). Callers rely on this contract:
// - Fields of a line are separated by any character of the separator set (tab, blank, comma,
//   semicolon and custom characters, as set); the record text holds the line with each of them
//   replaced by the separator character.
// - Lines are read forward only; a filter (set by Query) chooses the lines that count as records.
//   Before any Query every line passes; after a filter that does not parse none does.
// - The file name is an expression text evaluated at Open; a relative result is joined to the
//   project folder. The file opened must lie inside the project folder once ".." and symbolic
//   links are resolved: file names come from clients and tags. Anything else fails the open
//   with an access-denied last file error and a log line.
// - Opened for reading and writing, the file is locked against other writers until Close; an
//   open that finds another writer, or a file without write permission, reads only.
// - AddRecord, DeleteRecord and UpdateRecord write the whole new file beside the old one and
//   rename it over it: a failure at any point returns false and leaves the file byte for byte,
//   with nothing left behind. The file keeps its encoding. After an edit the source is open again
//   before its first record.
// Used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "datasources/filter_expression.h"
#include "datasources/grid_data_source.h"
#include "util/text_file.h"

namespace zorvik {

class CGridDataSourceTextFile : public CGridDataSource {
 public:
  static const CRuntimeClass classCGridDataSourceTextFile;
  static constexpr std::uint16_t kArchiveVersion = 1;
  // Longest evaluated file name, and longest settings text kept.
  static constexpr int kMaxFileName = 260;
  static constexpr std::size_t kMaxSettingsText = 1023;

  enum class OpenMode : std::int32_t { closed = 0, readWrite = 1, read = 2 };

  CGridDataSourceTextFile();
  ~CGridDataSourceTextFile() override;

  const CRuntimeClass* GetRuntimeClass() const override { return &classCGridDataSourceTextFile; }
  void Serialize(CArchive& archive) override;
  bool Open() override;
  bool IsOpen() override;
  void Close() override;
  bool CanEditRecords() override;
  bool Query(std::u16string_view filter) override;
  bool MoveFirst() override;
  bool MoveNext() override;
  bool MoveTo(std::int32_t record) override;
  int GetRecordText(char16_t* buffer, int size) override;
  void CopySettings(const CGridDataSource& other) override;
  bool AddRecord(std::u16string_view record) override;
  bool DeleteRecord() override;
  bool UpdateRecord(std::u16string_view record) override;
  void ReadSettings(CByteBuffer& settings) override;
  void ReadSettingsText(std::u16string_view settings, CTextTokenizer& tokenizer) override;
  bool IsReadOnly() override;
  CGridDataSource* CopyFrom(const CGridDataSource& other) override;
  virtual void SetFileName(std::u16string_view fileName);
  virtual void SetReadOnly(std::int32_t readOnly);

  // The record text turned back into a file line: each separator character becomes the next
  // separator of `templateLine`, or the first of the separator set (',' when it is empty)
  // once the template has none left.
  std::u16string FormatRecordLine(std::u16string_view templateLine, std::u16string_view record) const;

  const std::u16string& GetFileName() const { return m_fileName; }
  // Tab, blank, comma, semicolon, custom.
  const std::array<std::int32_t, 5>& GetSeparatorFlags() const { return m_separatorFlags; }
  void SetSeparatorFlags(const std::array<std::int32_t, 5>& flags) { m_separatorFlags = flags; }
  const std::u16string& GetCustomSeparators() const { return m_customSeparators; }
  void SetCustomSeparators(std::u16string_view separators) { m_customSeparators.assign(separators); }
  std::int32_t GetReadOnlySetting() const { return m_readOnly; }
  OpenMode GetOpenMode() const { return m_openMode; }
  const std::u16string& GetResolvedPath() const { return m_resolvedPath; }
  std::int32_t GetRecordNumber() const { return m_recordNumber; }
  std::int32_t GetLineNumber() const { return m_lineNumber; }
  // Entry k: the line number (from 1) of record k + 1.
  const std::vector<std::int32_t>& GetRecordLines() const { return m_recordLines; }

 private:
  enum class Edit { add, remove, update };
  enum Flag { kTab, kBlank, kComma, kSemicolon, kCustom };

  bool OpenFile(const std::u16string& path);
  bool OpenAs(const std::filesystem::path& path, OpenMode mode, std::error_code& error);
  void SetFileError(int error);
  void BuildSeparatorSet();
  bool IsSeparator(char16_t ch) const;
  void RefreshSeparatorLookup();
  // Every character of the separator set in the text becomes the separator character.
  void ReplaceSeparators(std::u16string& text) const;
  bool RewriteFile(Edit edit, std::u16string_view record);
  // The file's bytes with the edit made, in its own encoding; false when it cannot be read.
  bool EditedContent(Edit edit, std::u16string_view record, std::string& bytes);

  std::u16string m_fileName;
  std::array<std::int32_t, 5> m_separatorFlags = {0, 0, 1, 0, 0};
  std::u16string m_customSeparators;
  std::int32_t m_readOnly = 0;
  OpenMode m_openMode = OpenMode::closed;
  std::u16string m_lineBuffer;
  CKELStdioFile m_file;
  std::u16string m_resolvedPath;
  // The file as opened: the resolved path with its links resolved.
  std::filesystem::path m_openedPath;
  std::uint64_t m_dataStart = 0;
  std::int32_t m_recordNumber = 0;
  std::int32_t m_lineNumber = 0;
  std::vector<std::int32_t> m_recordLines;
  CFilterExpression m_filter;
  // The separator set as a lookup for the characters below 256.
  std::array<bool, 256> m_isLowSeparator{};
  bool m_hasHighSeparator = false;
  // A set of at most four characters, the first repeated into the unused places: compared
  // without a branch, so the replacement runs at the speed of the line.
  static constexpr std::size_t kFewSeparators = 4;
  bool m_fewSeparators = false;
  std::array<char16_t, kFewSeparators> m_separatorList{};
  std::vector<std::u16string_view> m_fields;
};

}  // namespace zorvik
