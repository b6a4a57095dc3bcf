// The remote function table: command 'C' runs one of nineteen numbered functions on one line of
// text (remote_function_text.h) and answers with one line, frame 'C' (none for the trace).
//
// 1 event logger on?  2 event type on?  3 generate an event  4 read a tag as text  5 write one
// 6 run an expression  7 trace a text  8/9 newest/oldest time of a trend source  10 acknowledge
// alarms  11 report command  12 delete a web file  13 security query  14 security transform
// 15 list files  16 set the user label  17 set the peer label  18 log category on?
// 19 translation files.
//
// Contract:
// - Runs on the worker that runs the client's receive job, one request of a client at a time:
//   the request is taken out of the client's remote-function text, which then holds the reply.
// - A number outside 1-19 answers "1"; an exception inside a function is recorded with a dump
//   and answers "2".
// - Access (remote_access_policy.h), judged from the socket's platform address: 3, 5, 6, 10
//   and 11 write, 12, 13 and 14 control, the rest read. A refused request answers "2" and is
//   logged through the client's text trace.
// - A write the core library refuses (5) answers "2" with a log line, not "0", "0".
// - 11 asks the "VIEWER" module of this process, else the run-time's "ZORVIK" window; a send
//   that reaches neither answers 5 ("Operation was not realized").
// - 12 deletes only a file below the project's web folder, 15 lists only a folder inside the
//   project folder, both judged with links resolved; anything else deletes nothing or lists
//   nothing, with a log line.
// - Every line that carries the client's text (7, refusals, the labels) goes through the
//   client's text trace: control characters replaced, cut, at most 20 lines a second.
// - 16 and 17 set labels only: rights come from the platform address (a remote user has the
//   guest's rights), and the events (3), writes (5) and acknowledgements (10) made while a
//   label is set log the platform address beside the labels.
// - 8 and 9 look the key up among the client's trend sources through the finder installed
//   with the table (under the client's second lock); without a finder no key is known.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tcp/tcp_services.h"

namespace zorvik {

class CClientSocket;
class CTrendDataSourceBase;

inline constexpr int kRemoteFunctionCount = 19;

// The client's trend source of that key, or null; called under the client's second lock.
using ClientTrendSourceFinder = std::function<CTrendDataSourceBase*(CClientSocket& client, std::uint64_t key)>;

class RemoteFunctionTable {
 public:
  explicit RemoteFunctionTable(ClientTrendSourceFinder finder = {}) : m_finder(std::move(finder)) {}

  // The request in the client's remote-function text; the reply, when there is one, goes out
  // as frame 'C' followed by a line feed.
  void Execute(CClientSocket& client) const;
  // The same without the send: the reply text (empty: no frame).
  std::u16string Run(CClientSocket& client, std::u16string_view request) const;

 private:
  ClientTrendSourceFinder m_finder;
};

void InstallRemoteFunctions(TcpServiceTable& table, ClientTrendSourceFinder finder = {});

}  // namespace zorvik
