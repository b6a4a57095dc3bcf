/*
 * Finds the text of a result code in a fixed table and returns it with a line end. FindCodeText
 * searches whatever table it is given; FormatSystemMessage applies it to the table here and turns
 * a miss into nullopt.
 */
#include "platform/com/format_message.h"

#include <algorithm>
#include <iterator>

#include "platform/com/apartment.h"
#include "platform/com/connection_point.h"
#include "platform/com/data_object.h"

namespace zorvik {
namespace {

// The texts carry no line end, because FormatSystemMessage appends it; one written here would
// appear twice. The entries need no order.
constexpr CodeText kSystemTexts[] = {
    {kSOk, u"The operation completed successfully."},
    {kSFalse, u"Incorrect function."},
    {kENotImpl, u"Not implemented"},
    {kENoInterface, u"No such interface supported"},
    {kEPointer, u"Invalid pointer"},
    {kEFail, u"Unspecified error"},
    {kEOutOfMemory, u"Not enough storage is available to complete this operation."},
    {kEInvalidArg, u"The parameter is incorrect."},
    {kClassENoAggregation, u"Class does not support aggregation (or class object is remote)"},
    {kRegdbEClassNotReg, u"Class not registered"},
    {kCoEClassString, u"Invalid class string"},
    {kCoENotInitialized, u"CoInitialize has not been called."},
    {kRpcEChangedMode, u"Cannot change thread mode after it is set."},
    {kRpcEServerFault, u"The server threw an exception."},
    {kRpcEDisconnected, u"The object invoked has disconnected from its clients."},
    {kConnectENoConnection, u"No connection for this cookie."},
    {kConnectEAdviseLimit, u"The advise limit has been reached."},
    {kConnectECannotConnect, u"The sink cannot connect to the connection point."},
    {kDvEFormatEtc, u"Invalid FORMATETC structure"},
    {kDvETymed, u"Invalid tymed"},
    {kDispETypeMismatch, u"Type mismatch."},
    {kDispEBadVarType, u"Bad variable type."},
    {kDispEOverflow, u"Out of present range."},
    {kDispEBadIndex, u"Invalid index."},
};

}  // namespace

const char16_t* FindCodeText(std::span<const CodeText> table, HRESULT code) {
  // The first match wins, so a second entry for the same code would never be found. The result
  // points at the table's own text and must not be freed.
  const auto found = std::find_if(table.begin(), table.end(), [&](const CodeText& entry) { return entry.code == code; });
  return found != table.end() ? found->text : nullptr;
}

std::optional<std::u16string> FormatSystemMessage(HRESULT code) {
  const char16_t* text = FindCodeText(kSystemTexts, code);
  if (text == nullptr) return std::nullopt;
  // The caller gets a copy of its own: kEPointer gives "Invalid pointer\r\n", 15 characters plus
  // 2.
  return std::u16string(text) + u"\r\n";
}

}  // namespace zorvik
