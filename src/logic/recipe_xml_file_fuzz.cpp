// Recipe XML files come from disk, where anyone may have edited them: any bytes must read to
// entries or to a refusal, never to harm.
#include "logic/recipe_xml_file.h"
#include "testing/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  zorvik::CRecipeTagList list;
  if (list.ReadXmlFile(zorvik::fuzz::InputFile("recipe.xml", data, size)))
    for (std::size_t i = 0; i < list.GetCount(); ++i) (void)list.FindNoCase(list.GetAt(i).m_name);
  std::u16string storage;
  (void)zorvik::ScanRecipeXmlLine(zorvik::fuzz::Utf16(data, size), storage);
  return 0;
}
