/*
 * Turns a numeric id into program text: a loaded translation is asked first, and the built-in
 * English array answers for ids it leaves out. Loading runs one way: culture and program path give
 * a file path, the file's bytes are decoded to UTF-16, the lines are parsed into a map, and the
 * finished map is published. The English array also decides which ids a translation may carry, so
 * a new text has to be added there first. The published map is the only state that changes; it is
 * replaced whole under a mutex and not edited afterwards, so lookups can run during a load.
 */
#include "core/resource_strings.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/culture_table.h"
#include "platform/win/file_search.h"
#include "util/diagnostic_log.h"
#include "util/wide_text.h"

namespace zorvik {
namespace {

// One row of the built-in table. It holds only a number and a view, so the whole array can be
// constexpr and its order can be checked at compile time.
struct ResourceString {
  std::uint32_t id;
  // Points at a string literal, which lives as long as the program; this is why
  // EnglishResourceString can hand the view out without a copy.
  std::u16string_view text;
};

// The program's own (English) texts, in ascending id order (binary search).
constexpr ResourceString kEnglish[] = {
    {101, u"OK"},
    {102, u"Invalid Type"},
    {103, u"No Command"},
    {104, u"Invalid Command"},
    {105, u"Task not Found"},
    {106, u"Operation was not realized"},
    {107, u"  Status: "},
    {117, u"Failed to add item. Empty Name and Node ID (Group: %d Line: %d)"},
    {118, u"The maximum number of tags per trend group is %d, group %d exceeded the limit, tag '%s' will not be saved."},
    {123, u"TCPServer is finishing..."},
    {124, u"TCPServer: Received invalid command (%c)."},
    {125, u"TCPServer: Received invalid command (%c)."},
    {146, u"Driver: Timeout to process callback (%s)"},
    {155, u"Insuficient memory to run this application"},
    {156, u"Error initializating driver !"},
    {157, u"Cannot load %1."},
    {159, u"Error loading configuration file."},
    {160, u"Error initializing driver"},
    {161, u"Cannot find function qdrv_open in DLL."},
    {162, u"Cannot find function qdrv_close in DLL."},
    {163, u"Cannot find function qdrv_read_group_start in DLL."},
    {164, u"Cannot find function qdrv_read_group_finish in DLL."},
    {165, u"Cannot find function qdrv_write_item_start in DLL."},
    {166, u"Cannot find function qdrv_write_item_finish in DLL."},
    {167, u"Cannot find function qdrv_write_group_finish in DLL."},
    {176, u"Your security group does not allow to close this application."},
    {177, u"Your security group does not allow to run this application."},
    {178, u"Error starting Math: "},
    {180, u"Undefined user"},
    {183, u"Memory is low. Increase the application memory on Windows Control Panel or install "
          u"more RAM"},
    {196, u"DCOM is not available on this device: out-of-process COM clients will not work."},
    {202, u"Tag blocked"},
    {203, u"Tag unblocked"},
    {204, u"Error sending email (%s): [Subject: '%s', To: '%s']"},
    {205, u"Load:"},
    {206, u"Save:"},
    {207, u"Del:"},
    {208, u"Init:"},
    {209, u"Print: "},
    {210, u"Disk: "},
    {222, u"Report"},
    {265, u"TCPClient: Error message size. Split array elements and/or class members on the TCPIP worksheet. ( Server: %s )"},
    {278, u"SCHED: Invalid expression, group: %d, line: %d, expression: %s"},
    {280, u"Driver %s %s initialized !"},
    {281, u"Driver %s => %ld Point(s) in '%s'!"},
    {282, u"(Group number: "},
    {283, u"Driver %s regenerated read blocks in %ld ms"},
    {284, u"Write Item Error. Trying next retry."},
    {285, u"Unsolicited read message handler: couldn't find a sheet with header: %s"},
    {286, u"Error processing unsolicited read message: header = %s, code = %d"},
    {287, u"Unsolicited write message handler: couldn't find a sheet with header: %s"},
    {288, u"Error processing unsolicited write message: header = %s, code = %d"},
    {292, u"OPC Client activated/deactivated items in %ld ms"},
    {293, u"OPCClient: Refresh command Ok"},
    {294, u"OPCClient: Writing tag: %s"},
    {295, u"OPCClient: Writing tag: %s, value: %s"},
    {296, u"OPCClient: Error writing group %d, item %d"},
    {297, u"OPCClient: Error writing group %d, item %d"},
    {298, u"OPCClient: Write command Ok!"},
    {299, u"OPCClient: Writing tag: %s, value: %s"},
    {300, u"OPCClient: Error writing group %d, item %d"},
    {301, u"OPCClient: Write command returned code %X (group %d, item %d)"},
    {302, u"OPCClient: Write command Ok!"},
    {303, u"OPCClient: Warning: tried %lu ms as update rate, but server returned %lu ms (group %d)."},
    {305, u"OPCClient: Group %d, item %d (%s) => Type is %d"},
    {306, u"OPCClient: Couldn't connect to OPC Server, error: %d"},
    {307, u"Timeout to connect to OPC Server"},
    {308, u"OPCClient: Warning: tried %lu ms as update rate, but server returned %lu ms (group %d)."},
    {309, u"OPCClient: Couldn't add group to OPC Server, error: %d"},
    {310, u"OPCClient: Couldn't get item interface, error: %d"},
    {311, u"OPCClient: Couldn't get Item Sync IO interface, error: %d"},
    {312, u"OPCClient: Couldn't get Item Async IO interface, error: %d"},
    {313, u"OPCClient: Connected to %s [%s](using OPC Specification %2.1f)"},
    {314, u"OPCClient: Couldn't get IDataObject interface, error: %d"},
    {315, u"OPCClient: Couldn't get IAdviseSink interface, error: %d"},
    {316, u"OPCClient: Couldn't create connection with advise sink, error: %d"},
    {317, u"OPCClient: Couldn't create connection with advise sink, error: %d"},
    {318, u"OPCClient: Couldn't get IConnectionPointContainer interface, error: %d"},
    {319, u"OPCClient: Couldn't find IID_IOPCDataCallback interface, error: %d"},
    {320, u"OPCClient: Couldn't get IID_IOPCDataCallback interface, error: %d"},
    {321, u"OPCClient: Couldn't create connection with advise sink, error: %d"},
    {322, u"OPCClient: Couldn't add items, error: %d"},
    {323, u"OPCClient: Error group %d: %s [%s]"},
    {324, u"OPCClient: Error getting OPC Server Status"},
    {325, u"OPCClient: Invalid AsyncIO, group %d."},
    {326, u"OPCClient: Error refresh group %d"},
    {327, u"OPCClient: Invalid SyncIO, group %d."},
    {328, u"OPCClient: Invalid SyncIO, group %d."},
    {329, u"OPCClient: Invalid Group State Management, group %d"},
    {330, u"OPCClient: Failed getting state from group %d"},
    {331, u"OPCClient: Failed setting state from group %d"},
    {333, u"OPCClient: Couldn't add items, Group: %d, error: %d"},
    {335, u"OPCClient: Couldn't add items, Group: %d, error: %d"},
    {337, u"OPCClient: Fail to initialize apartment thread, trying to initialize Multithread Model..."},
    {338, u"OLE initialization failed. Make sure that the OLE libraries are the correct version."},
    {340, u"OPCServer has started successfully!"},
    {341, u"OPCServer has finished successfully!"},
    {342, u"Vantor Scada OPCServer registered successfully!"},
    {343, u"Vantor Scada OPCServer unregistered successfully!"},
    {383, u"TCPServer: Error processing recipe from %s, because 'Background Task' is not running!"},
    {384, u"TCPServer: Error processing recipe from %s"},
    {385, u"TCPServer: Error processing recipe from %s, because 'Background Task' is not running!"},
    {386, u"TCPServer: Error processing recipe from %s"},
    {398, u"TCPClient: Disconnected from server %s"},
    {441, u"OPCClient: Writing tag: %s, value: %s - Error Converting Data Type"},
    {442, u"Run-Time was finished successfully."},
    {443, u"TCPServer: Couldn't create socket (Port: %d) - Error: %d. Check if this port is already in use by other server."},
    {444, u"TCPServer: Couldn't listen socket (Port: %d) - Error: %d. Check if this port is already in use by other server."},
    {445, u"TCPServer has started successfully!"},
    {446, u"TCPServer has finished successfully!"},
    {447, u"TCPServer: Remote client '%s' does not accept binary control data. It will be disconnected."},
    {449, u"TCPServer: Client '%s' does not have permission to connect"},
    {451, u"TCPServer: Connected to client %s"},
    {452, u"TCPServer: Couldn't send protocol version"},
    {464, u"TCPServer: Disconnected from client %s(%d)"},
    {465, u"TCPServer: Error sending message. Error code: %d"},
    {466, u"TCPServer: Couldn't send message. Error = %ld"},
    {473, u"TCPServer: Error on receive notification. Error = %d"},
    {474, u"TCPServer::Function %d does not exist!"},
    {475, u"TCPServer::Excecption in Function %d !"},
    {478, u"TCPClient has started successfully!"},
    {479, u"TCPClient has finished successfully!"},
    {480, u"TCPClient: Sending tag %s :: value = %s to %s"},
    {481, u"TCPClient: Disconnected from server %s"},
    {482, u"TCPClient: Sending %d buffered tag(s) (Total: %d) in %ld ms to '%s'"},
    {483, u"TCPClient: Server says that cannot read from remote tag %s. Status = %d, group = %d, row = %d."},
    {484, u"TCPClient: Receiving %s to tag %s (time: %ld)"},
    {485, u"TCPClient: Couldn't write to tag %s"},
    {486, u"TCPClient: Received write command to tag %s"},
    {487, u"TCPClient: Updated %d of %d tag(s) in %ld ms"},
    {488, u"TCPClient: Connected to server %s"},
    {489, u"TCPClient: Trying to connect to server %s"},
    {490, u"TCPClient: Received invalid command (%c)."},
    {491, u"TCPClient: Error trying linking tag %s"},
    {492, u"TCPClient: Received %d tag(s) from '%s' in %ld ms"},
    {493, u"TCPClient: Frame %d returned error %d"},
    {494, u"TCPClient: Server returned invalid ID: %d"},
    {495, u"TCPClient: Invalid unsolicited message frame."},
    {496, u"TCPClient: Invalid group."},
    {497, u"TCPClient: invalid start of message"},
    {498, u"TCPClient: invalid frame number"},
    {499, u"TCPClient: Error sending message. Error code: %d"},
    {500, u"TCPClient: Couldn't send message. Error = %ld"},
    {502, u"TCPClient: Writing tag %s"},
    {503, u"TCPClient: Error writing tag %s"},
    {504, u"TCPClient: Sending %s to tag %s (time: %lu)"},
    {505, u"TCPClient: Error connecting to server %s: %d"},
    {506, u"TCPClient: Error on receive notification. Error = %d"},
    {507, u"TCPClient: Couldn't create socket. Error: %ld"},
    {508, u"TCPClient: Sending %d tag(s) to '%s'"},
    {509, u"TCPClient: Sending %d tag(s) to '%s'"},
    {510, u"TCPClient: Couldn't send protocol version"},
    {516, u"OPCClient: Read single item - Tag %s => Value: %s, Quality: %d, TimeStamp(English Format): "
          u"%02u/%02u/%04u %02u:%02u:%02u.%03u!"},
    {517, u"Fail to read single item"},
    {518, u"OPCServer: Error when calling OPCClient::OnDataChange() = '%08X'."},
    {519, u"Script Task => Error starting Script: "},
    {520, u"\nDelete the *.qlc files and restart the Run-Time."},
    {521, u"An exception was generated by the SCRIPT module."},
    {522, u"Database file not found "},
    {523, u"Error compiling "},
    {524, u"SCRIPT: Invalid 'Execution' expression, group: %d, expression: %s"},
    {525, u"SCRIPT: Compiling Error => Line %d : %s (%d)."},
    {526, u"invalid compiled file "},
    {527, u"SCRIPT: Cannot load VBScript libraries."},
    {528, u"Script Task: Runtime Error => Global Procedures : Line %d : %s (%d)."},
    {529, u"Script Task: Runtime Error => Group %d : Line %d : %s (%d)."},
    {531, u"Script Task: Runtime Error => Startup Script : Line %d : %s (%d)."},
    {543, u"Recipe: Invalid Tag Name => %s -> Line Number: %d, Index: %d"},
    {544, u"Invalid task name '%s'!\n\nPlease contact your software vendor."},
    {545, u"Task"},
    {546, u"Status"},
    {547, u"Started"},
    {555, u"Do you want to hide the VBScript error message next time that you run this application?"},
    {615, u"Viewer: Error in the Data Source, two tags from different worksheets cannot belong to the same data "
          u"source, please verify your configuration (Trend Control or any object that can use a Trend or a Batch "
          u"data source)."},
    {621, u"The run-time cannot start because your application file is invalid."},
    {622, u"Local"},
    {624, u"Connection to database could not be open."},
    {625, u"Unknown error."},
    {626, u"Insert trigger is not allowed when worksheet type is \"Table\""},
    {627, u"Update trigger is not allowed when worksheet type is \"Table\""},
    {628, u"Delete trigger is not allowed when worksheet type is \"Table\""},
    {630, u"TCPServer: Remote client '%s' not compatible. It will be disconnected."},
    {631, u"TCPClient: Server not compatible."},
    {638, u"Driver %s %s initialized!"},
    {639, u" Read group: "},
    {640, u" Write group: "},
    {641, u" Write item: "},
    {642, u" Value: "},
    {643, u" (Retry %d)"},
    {644, u"(Group number: "},
    {645, u"- Station: "},
    {646, u", Address: "},
    {647, u" Read Block "},
    {648, u" to "},
    {649, u" Read Item "},
    {650, u"Status: %d"},
    {651, u"DRIVER: Error preparing SoftPLC tags!"},
    {656, u"OPCClient: Fail to read single item, server returned VT_EMPTY"},
    {657, u"OPCClient: Array is not supported (Group: %d, item %d)"},
    {658, u"OPCClient: Group %d, item %d could not be added, server returned error 0x%X"},
    {659, u"OPCClient: RemoveItems Failed: 0x%X"},
    {660, u"OPCClient: Error to remove Item (Group: %d, item %d): 0x%X"},
    {661, u"OPCClient: Fail to remove Group %x: 0x%X"},
    {662, u"OPCClient: Server returned invalid Client Handle: 0x%X"},
    {663, u"OPCClient: Server returned invalid Group Handle: 0x%X"},
    {664, u"OPCClient: Invalid Transaction ID for data change: 0x%X"},
    {665, u"OPCClient: Tag %s => Error 0x%X returned by the sever"},
    {666, u"OPCClient: Tag %s => Server sent VT_EMPTY value"},
    {667, u"OPCClient: Tag %s => Value: %s, Quality: %d, TimeStamp(English Format): %02u/%02u/%04u "
          u"%02u:%02u:%02u.%03u!"},
    {668, u"Error loading driver standard, file Palvex.dll could not be loaded, the version that "
          u"you have is probably too old to run with this product version. (Error Code: 0x%X)"},
    {670, u"Alarm history could not be saved, '%s', cause:  %d"},
    {672, u"OPCClient: Failed setting state from group %d"},
    {673, u"Driver: Remove from list of pending writes failed, the message could not be found on "
          u"the list (List count: %d, Message: %d, wParam: %d, lParam: %d)"},
    {674, u"Error to compile delete script '%s'."},
    {680, u"The Email configuration could not be applyed due the error %d. Please refer to the CnfEmail function "
          u"documentation for more details about this error."},
    {681, u"The FTP configuration could not be applyed due the error %d. Please refer to the CnfFTP function "
          u"documentation for more details about this error."},
    {685, u"Invalid configuration file."},
    {687, u"Invalid max read group parameter. It was set to %d"},
    {688, u"Invalid max write group parameter. It was set to %d"},
    {689, u"Invalid read max age parameter. It was set to %d"},
    {690, u"Div and Add could not be applied (Group: %d, Line: %d)"},
    {693, u"Invalid item index. Group: %d item:%d"},
    {694, u"Invalid Group: %d"},
    {696, u"Server returned empty value (Group: %d, Item: %d)"},
    {697, u"Error set tag value, could not convert the value sent from server (Error Code: 0x%X)"},
    {698, u"UA file trace Failed"},
    {700, u"Invalid publish rate value. It was set to %d"},
    {702, u"Received invalid write message, group %d does not exist"},
    {704, u"Warning: Retry failed groups disabled"},
    {705, u"Error to retrieve array boundaries (Group: %d, item %d)"},
    {706, u"Warning: Retry add invalid items disabled"},
    {707, u"The OPC Client did not receive a data change after writing the tag value. This is common if the value is "
          u"being reset by the controller, the previous value is being restored (Group: %d, Item: %d)"},
    {708, u"Error: Tried to write to OPC item bit, but there is no value on the client local cache. You need to first "
          u"enable subscription or perform at least one read before trying to write the values to the server (Group: "
          u"%d, Line: %d)"},
    {709, u"Error copying variable, the type %d (see VARIANT structure documentation) is not supported by this "
          u"platform. Please note that some types, such as VT_I8 are not supported for the Windows CE platform (Error "
          u"code: 0x%08X)"},
    {710, u"Error copying array element from variable, the type %d (see VARIANT structure documentation) is not "
          u"supported by this platform. Please note some types, such as VT_I8 are not supported for the Windows CE "
          u"platform (Error code: 0x%08X)"},
    {711, u"The number of columns specified (%d) exceeds the maximum supported (%d)"},
    {712, u"Redundancy group %s, switching from connection %s to connection %s"},
    {714, u"Script Worksheet"},
    {716, u"Redundancy group %s, switched from connection %s to connection %s"},
    {717, u"Redundancy group %s, active station changed by another Vantor task"},
    {718, u"Invalid message to group %d"},
    {719, u"Failed to change active connection (Error Code: 0x%X)"},
    {721, u"Trend query timeout exceeded"},
    {722, u"TCPServer: Trend query time out. The query you are executing exceeded the query time out %d s. You can increase this time out by setting the QueryTimeout in the [Trend] session of your APP file. (Points:"},
    {725, u"OPC UA Client: "},
    {730, u"Group %d => Performing Write."},
    {732, u"Group %d => Performing Read."},
    {734, u"Invalid Read Group: %d"},
    {735, u"Group %d | Line %d => Tag Name: %s | OPC Browse Path: %s => received value %s."},
    {737, u"Group %d | Line %d => Tag Name: %s | Browse Path: %s => Write value: %s. (Result: %s)"},
    {739, u"Group %d | Line %d => Tag Name: %s | Browse Path: %s => Read value: %s. (Result: %s)"},
    {32779, u"Your project is using Data Protection but the Data Protection password is not "
            u"properly configured for this device / machine. Functionalities on your project that "
            u"require password might not work as expected. Please refer to the technical "
            u"reference manual for information on how to configure Data Protection for your "
            u"device / machine."},
    // Refusals of unsafe statements, in a range of their own.
    {40712, u"The condition is empty: a statement on every row is refused (write 1=1 to mean every row)"},
    {40713, u"The field {%s} gives no value: the statement is refused"},
    {40714, u"The name '%s' is not a valid table or column name"},
    {40715, u"The text \"%s\" is refused: %s"},
};
// The binary search in EnglishResourceString misses entries when the ids are out of order, so a
// row put in the wrong place, say 125 before 124, stops the build here. Two rows with the same id
// would pass this check, and the search would then return the first of them.
static_assert(std::is_sorted(std::begin(kEnglish), std::end(kEnglish),
                             [](const ResourceString& a, const ResourceString& b) {
                               return a.id < b.id;
                             }));

// A translator's file is small; anything larger is not a string table.
constexpr std::uintmax_t kMaxTableFileSize = 4 * 1024 * 1024;

using Table = std::unordered_map<std::uint32_t, std::u16string>;

// The language in force for the whole process. Code outside this struct reaches it through
// Current(), and has to hold the lock while it reads or replaces the pointer.
struct State {
  // Guards the pointer, not the map behind it: the map is const once published, so a reader that
  // has copied the pointer can search it without the lock.
  std::mutex lock;
  std::shared_ptr<const Table> overrides;  // null: the English table alone
};

// A function-local static is built on first use, and the language guarantees that this happens
// once even with several threads. A text can therefore be asked for during static initialization
// elsewhere without depending on the order of translation units.
State& Current() {
  static State state;
  return state;
}

// Publishes a finished table, or null for English alone. The previous map is not destroyed under a
// reader: each lookup holds its own shared_ptr, and the map goes away with the last of them.
void Install(std::shared_ptr<const Table> table) {
  std::lock_guard guard(Current().lock);
  Current().overrides = std::move(table);
}

// Chooses the encoding from the leading bytes alone; without the FF FE mark the content is taken
// as UTF-8. An empty file falls through both checks and yields an empty text.
std::u16string DecodeFile(const std::string& bytes) {
  // The casts matter where char is signed: there the byte FF reads as -1 and would not compare
  // equal to 0xFF.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::u16string text;
    // Starts behind the two mark bytes and joins low byte and high byte: 17 04 becomes 0x0417.
    // Requiring i + 1 to be in range drops a lone last byte of a file with odd length. Surrogate
    // pairs need no special care, as both halves are copied as they are.
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
      text += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                    static_cast<unsigned char>(bytes[i + 1]) << 8);
    return text;
  }
  std::string_view utf8(bytes);
  if (utf8.starts_with("\xEF\xBB\xBF")) utf8.remove_prefix(3);
  return Utf8ToUtf16(utf8);
}

// Resolves the escapes of one text, left to right in a single pass. A backslash before any other
// character is kept together with that character, so "\q" comes out unchanged.
std::u16string Unescape(std::u16string_view text) {
  std::u16string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The zero stands for "no next character". It matches none of the escapes, so a backslash at
    // the very end of a text is kept as a plain backslash.
    const char16_t next = i + 1 < text.size() ? text[i + 1] : u'\0';
    if (text[i] == u'\\' && (next == u'n' || next == u't' || next == u'\\')) {
      result += next == u'n' ? u'\n' : next == u't' ? u'\t' : u'\\';
      // Steps over the second character of the pair so that it is not read again. For the three
      // characters \\n the first two give one backslash and the n is then copied as a letter;
      // without the step, the second backslash and the n would add a line break.
      ++i;
    } else {
      result += text[i];
    }
  }
  return result;
}

// The id of an "id=text" line: decimal digits only; 0 when it is not one.
std::uint32_t ParseId(std::u16string_view id) {
  // Nine digits are at most 999999999, which fits in 32 bits, while ten digits could overflow.
  // Blanks and signs fail the digit test, so " 545=x" is rejected as a malformed line. As 0 means
  // "not an id", a line "0=x" is rejected in the same way.
  if (id.empty() || id.size() > 9 ||
      !std::all_of(id.begin(), id.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; }))
    return 0;
  return static_cast<std::uint32_t>(WideToULong(id));
}

// Builds the map for one file without touching the table in force; the caller publishes the
// result. A bad line costs only itself and a warning, and `path` is used just for these messages.
// A file without one usable line gives an empty map, with which every lookup falls through to
// English.
Table ParseTable(std::u16string_view text, std::u16string_view path) {
  Table table;
  std::size_t lineNumber = 0;
  // The condition is <= so that a start equal to the size is still a valid, empty line: that
  // happens after a final line break and for an empty text. The end is then the size too, start
  // becomes size + 1, and the loop stops.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find(u'\n', start);
    // The last line may lack a line break; the end of the text closes it, so its entry is not
    // lost.
    if (end == std::u16string_view::npos) end = text.size();
    std::u16string_view line = text.substr(start, end - start);
    start = end + 1;
    // Counted before anything is skipped, so comments and blank lines are included and the number
    // in a warning matches what a text editor shows.
    ++lineNumber;
    // Must come before the empty-line test: in a file with CR LF endings a blank line is a lone CR
    // here. It also keeps the CR from ending up at the end of each translated text.
    if (line.ends_with(u'\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == u'#') continue;
    // Only the first '=' separates, so the text itself may contain more of them: "545=a=b" gives
    // the text "a=b" for id 545.
    const std::size_t equals = line.find(u'=');
    // A line without '=' gets id 0 directly, the same value ParseId gives for a bad number, so
    // both cases share one warning below.
    const std::uint32_t id = equals == std::u16string_view::npos ? 0 : ParseId(line.substr(0, equals));
    if (id == 0) {
      LogLine(LogLevel::Warning,
              FormatWide(u"String table %s, line %u: not of the form id=text; skipped", path,
                         lineNumber));
    } else if (EnglishResourceString(id).empty()) {
      LogLine(LogLevel::Warning,
              FormatWide(u"String table %s, line %u: the program has no string %u; skipped", path,
                         lineNumber, id));
    } else {
      // When an id occurs twice, the later line replaces the earlier one. A line such as "545="
      // stores an empty text, and LoadResourceString then returns that empty text instead of the
      // English one.
      table[id] = Unescape(line.substr(equals + 1));
    }
  }
  return table;
}

// The error_code overload makes is_directory report a missing or unreadable path as false instead
// of throwing, which lets CultureFolder simply try one name after another.
bool IsDirectory(const std::u16string& path) {
  std::error_code error;
  return std::filesystem::is_directory(ResolvePathNoCase(path), error);
}

// The folder of the culture or of its nearest parent ("de-CH", then "de"); empty when none.
std::u16string CultureFolder(const std::u16string& baseFolder, std::u16string_view culture) {
  // Shortens the name by its last part on each pass: "zh-Hant-TW", then "zh-Hant", then "zh". The
  // loop ends at the first folder that exists, or when no dash is left to cut at.
  while (!culture.empty()) {
    // Only the folder is tested, not the table file in it. The name is returned as the culture
    // spells it, which may differ in case from the folder on disk; ReadTableFile resolves the path
    // again for that reason.
    if (IsDirectory(baseFolder + std::u16string(culture))) return std::u16string(culture);
    const std::size_t dash = culture.rfind(u'-');
    if (dash == std::u16string_view::npos) break;
    culture = culture.substr(0, dash);
  }
  return {};
}

// Reads the whole file; false when it does not exist or cannot be read (the English table
// stays; a file that exists but fails is logged).
bool ReadTableFile(const std::u16string& path, std::string& bytes) {
  const std::filesystem::path file = ResolvePathNoCase(path);
  std::error_code error;
  // No log here: a culture without a translation is a normal case, and the caller just stays with
  // English. A folder that happens to bear the file's name ends here as well.
  if (!std::filesystem::is_regular_file(file, error)) return false;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  // Binary mode, because text mode on Windows converts line endings and stops at a 1A byte, either
  // of which would damage UTF-16 content.
  std::ifstream in(file, std::ios::binary);
  // The size is checked before any content is read, so an oversized file does not fill memory. A
  // failed file_size sets `error`, which is tested first, so its meaningless result is not relied
  // on.
  if (error || size > kMaxTableFileSize || !in) {
    LogLine(LogLevel::Error, FormatWide(u"String table %s cannot be read or is too large", path));
    return false;
  }
  // The stream buffer iterator delivers each byte as it is; a formatted istream_iterator would
  // skip blanks and line breaks.
  bytes.assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

}  // namespace

// Also the test for "does the program know this id" in ParseTable and LoadResourceString. Both
// take an empty view as unknown, so a row with an empty text would count as missing.
std::u16string_view EnglishResourceString(std::uint32_t id) {
  const auto found =
      std::lower_bound(std::begin(kEnglish), std::end(kEnglish), id,
                       [](const ResourceString& entry, std::uint32_t key) { return entry.id < key; });
  // The search yields the first row whose id is not smaller, which need not be a match: 108 lands
  // on 117 and has to be rejected, and 50000 lands on the end, which must not be dereferenced.
  return found != std::end(kEnglish) && found->id == id ? found->text : std::u16string_view();
}

// Asks the translation first and the English array second. The result is a copy, so it stays valid
// when another thread changes the language right after the call.
std::u16string LoadResourceString(std::uint32_t id) {
  std::shared_ptr<const Table> overrides;
  {
    // The lock covers just the copy of the pointer. The search, the string copy and the logging
    // run without it, and the copied pointer keeps the map alive meanwhile.
    std::lock_guard guard(Current().lock);
    overrides = Current().overrides;
  }
  if (overrides) {
    if (const auto found = overrides->find(id); found != overrides->end()) return found->second;
  }
  const std::u16string_view english = EnglishResourceString(id);
  if (english.empty()) LogLine(LogLevel::Error, FormatWide(u"No resource string %u", id));
  return std::u16string(english);
}

// Works in three steps: drop the old table, derive the file's path from culture and program name,
// then read, parse and publish. An empty result means that nothing was published after the drop.
std::u16string LoadLanguageResourceDll(std::u16string_view culture,
                                       std::u16string_view programFile) {
  // Done first so that each early return below leaves the English texts in force, not the previous
  // language. Lookups on other threads get English from here until the new table is installed.
  FreeLanguageResource();
  if (EqualsNoCase(culture, u"en-US")) return {};
  // Has to stay ahead of the path building, since CultureFolder puts the name into a path: a name
  // like ".." would otherwise lead out of the program's folder. An empty culture passes, finds no
  // culture folder and so uses the table beside the program.
  if (!culture.empty() && !IsKnownCultureName(culture)) {
    LogLine(LogLevel::Error,
            FormatWide(u"Unknown culture \"%s\": the English texts are used", culture));
    return {};
  }

  const std::u16string program = NormalizeSeparators(programFile);
  const std::size_t slash = program.rfind(u'/');
  if (slash == std::u16string::npos) return {};
  // Keeps the final slash, so a folder or file name can be appended directly. For
  // "/opt/App/Run.exe" the base is "/opt/App/" and the name "Run.exe".
  const std::u16string baseFolder = program.substr(0, slash + 1);
  std::u16string name = program.substr(slash + 1);
  std::u16string extension;
  if (const std::size_t dot = name.rfind(u'.'); dot != std::u16string::npos) {
    const std::u16string candidate = name.substr(dot + 1);
    // Any other ending counts as part of the name: "tool.bin" leads to "tool.bin-mui.txt". The
    // comparison ignores case, but the extension is kept as written, so "Run.EXE" leads to
    // "Run-EXE-mui.txt".
    if (EqualsNoCase(candidate, u"dll") || EqualsNoCase(candidate, u"exe") ||
        EqualsNoCase(candidate, u"ocx")) {
      extension = candidate;
      name.erase(dot);
    }
  }
  // Reached with an empty name when the path ends in a slash, or when the file is called just
  // ".exe" and the extension was all it had.
  if (name.empty()) return {};
  const std::u16string fileName = name + (extension.empty() ? u"" : u"-" + extension) + u"-mui.txt";

  const std::u16string folder = CultureFolder(baseFolder, culture);
  // The choice of folder is final: if "de-CH" exists but lacks the file, neither "de" nor the
  // program's folder is tried, and the texts stay English.
  const std::u16string path = baseFolder + (folder.empty() ? u"" : folder + u"/") + fileName;
  std::string bytes;
  if (!ReadTableFile(path, bytes)) return {};
  // The map is complete before Install makes it visible, so no lookup can meet a half-filled
  // table.
  Install(std::make_shared<const Table>(ParseTable(DecodeFile(bytes), path)));
  return path;
}

// Can be called at any time and more than once: without a loaded table it replaces null by null.
// Lookups already under way finish on the table they hold.
void FreeLanguageResource() { Install(nullptr); }

}  // namespace zorvik
