/*
 * Calls the modem module as a client would, loading it and fetching its entries by name, then
 * checks the journal they leave. The journal belongs to the whole process, so the test clears it
 * before it starts and again at the end.
 */
#include "platform/win/corcomm_module.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/win/module_loader.h"

namespace zorvik {
namespace {

TEST(CorcommModule, EntriesRecordTheirCallsNewestKept) {
  RegisterCorcommModule();
  RegisterCorcommModule();  // harmless again
  ClearCorcommCalls();
  // The load must succeed although the folder and the upper case differ from the registered name.
  const auto module = LoadModule(u"C:\\Windows\\CORCOMM.DLL");
  ASSERT_NE(module, nullptr);
  ASSERT_TRUE(module->builtIn());
  using Line = std::int32_t(std::int32_t);
  using SetConnInfo = std::int32_t(std::int32_t, const void*);
  std::vector<unsigned char> block(5436, 0);
  // Sets the low byte of the first word, which reads as 2 on a little-endian machine.
  block[0] = 2;
  const std::int32_t taskId = 41;
  std::memcpy(block.data() + 5172, &taskId, sizeof taskId);
  EXPECT_EQ(module->GetEntryAs<SetConnInfo>("SCSetConnInfo")(0, block.data()), 1);
  EXPECT_EQ(module->GetEntryAs<SetConnInfo>("SCSetConnInfo")(3, nullptr), 1);
  EXPECT_EQ(module->GetEntryAs<Line>("SCDialOut")(1), 1);
  EXPECT_EQ(module->GetEntryAs<Line>("SCHangUp")(2), 1);
  EXPECT_EQ(module->GetEntryAs<Line>("SCReconnect")(3), 1);
  module->GetEntryAs<void()>("SCCleanUp")();
  const std::vector<CorcommCall> calls = CorcommCalls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].entry, "SCSetConnInfo");
  EXPECT_EQ(calls[0].connectionKind, 2u);
  EXPECT_EQ(calls[0].taskId, 41);
  EXPECT_EQ(calls[1].line, 3);
  EXPECT_EQ(calls[1].taskId, 0);
  EXPECT_EQ(calls[2].entry, "SCDialOut");
  EXPECT_EQ(calls[2].line, 1);
  EXPECT_EQ(calls[5].entry, "SCCleanUp");

  for (int i = 0; i < 300; ++i) module->GetEntryAs<Line>("SCHangUp")(i);
  const std::vector<CorcommCall> newest = CorcommCalls();
  ASSERT_EQ(newest.size(), 256u);
  EXPECT_EQ(newest.back().line, 299);
  ClearCorcommCalls();
  EXPECT_TRUE(CorcommCalls().empty());
}

}  // namespace
}  // namespace zorvik
