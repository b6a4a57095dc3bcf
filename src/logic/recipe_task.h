// The recipe task: moves named sets of tag values between the tags database and recipe files
// on command. A command names a recipe worksheet (".rcp" in the configuration folder): its
// header names the recipe file (a text that may hold tag references) and its format, its rows
// name the tags and how many array elements of each take part. Commands run on the main
// window's (UI) thread, one at a time; the task's own thread does no work.
//
// Results: 0 "OK", 5 "Operation was not realized". Worksheets outside the configuration
// folder and recipe files outside the project folder are refused (5, logged): both names come
// from outside (a client's command, a tag's value).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/task_factories.h"
#include "platform/corelib/corelib_tags.h"

namespace zorvik {

inline constexpr int kRecipeOk = 0;
inline constexpr int kRecipeFailed = 5;

enum RecipeCommand { kRecipeLoad = 0, kRecipeSave = 1, kRecipeDelete = 2, kRecipeInit = 3 };

// Makes the recipe task the one the task manager creates (start-up calls it once).
void InstallRecipeTask();

class RecipeWalkVisitor;
struct RecipeWalkOptions;
struct RecipeRowWalk;

class CRecipeTask final : public CRecipeCommandTask {
 public:
  // Header fields of the recipe worksheet.
  static constexpr int kFieldDescription = 0;
  static constexpr int kFieldFileName = 1;
  static constexpr int kFieldFileType = 2;  // 0 text file, 1 DBF (not available), other: none
  static constexpr int kFieldTag = 3;
  static constexpr int kFieldXml = 4;       // nonzero XML, 0 DAT
  static constexpr int kFieldAnsi = 5;      // DAT: nonzero 8-bit, 0 Unicode
  static constexpr int kFieldIndirection = 6;  // 0 resolve an indirect tag per row, else per element

  CRecipeTask();
  ~CRecipeTask() override;

  bool StartTask(bool ownThread) override { return Start(ownThread, false); }
  void TaskMain() override {}
  void Finish() override;
  bool LoadSheets() override { return true; }
  int ExecuteCommand(int command, const char16_t* sheetName) override;

  // Reads the worksheet into sheet 0 (retrying with ".RCP" appended when the file is missing).
  bool LoadRecipeSheet(const std::u16string& path);
  // The recipe file of sheet 0: its evaluated name in the project folder, with the extension
  // of its format when it has none; the file's own name lower-cased for XML, else upper-cased.
  std::u16string GetRecipeFileName(int sheet);

  int LoadRecipe(int sheet, const std::u16string& fileName);
  int SaveRecipe(int sheet, const std::u16string& fileName);
  int DeleteRecipe(int sheet, const std::u16string& fileName);
  int InitRecipe(int sheet, const std::u16string& fileName);

  bool SaveXmlFile(int sheet, const std::u16string& fileName);
  bool InitXmlFile(int sheet, const std::u16string& fileName);
  bool LoadXmlFile(int sheet, const std::u16string& fileName);
  bool SaveDatFile(int sheet, const std::u16string& fileName);
  bool InitDatFile(int sheet, const std::u16string& fileName);
  bool LoadDatFile(int sheet, const std::u16string& fileName);

  const std::u16string& LastSheetPath() const { return m_lastSheetPath; }
  bool CommentsEnabled() const { return m_commentsEnabled; }

 private:
  int RunCommand(int command, const char16_t* sheetName, std::u16string& prefix, std::u16string& fileName);
  // Load, save or init of the worksheet's file type.
  int RunFileOperation(int command, int sheet, const std::u16string& fileName);
  std::int32_t HeaderInt(int field) const;
  std::u16string HeaderText(int field) const;
  bool SaveXml(const std::u16string& fileName, bool init);
  bool SaveDat(const std::u16string& fileName, bool init);
  // Every element (and member) of sheet 0's rows, in the nesting the options ask for.
  void WalkRecipeTags(const RecipeWalkOptions& options, RecipeWalkVisitor& visitor);
  // The elements of one row: with every member inside each element (member 0), or of one
  // member only. The last key handled (the row's key when none was).
  TagAddressKey WalkRowElements(const RecipeRowWalk& row, int member, RecipeWalkVisitor& visitor);

  std::u16string m_lastSheetPath;
  bool m_commentsEnabled = false;
};

}  // namespace zorvik
