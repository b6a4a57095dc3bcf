// Every 'B' payload a client sends is decoded and run against a real SQLite table, from a peer
// that may send SQL and from one that may not: whatever the bytes, nothing reads or writes
// past a buffer, and every answer is a well-formed reply of its request code.
#include "remote/remote_db_request.h"
#include "tcp/loopback/db_requests.h"
#include "testing/fuzz_project.h"
#include "testing/fuzz_support.h"

namespace {

using namespace zorvik;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

struct Database {
  fuzz::ScratchProject project{"remote_db", "[Options]\r\nCorvaneVersion=1\r\n", "Level Real\n"};

  Database() {
    RegisterVnDbModule();
    fuzz::WriteFile(project.config() / "plant.xdc",
                    "[Connection]\r\nProvider=SQLite\r\nDatabase=" + (project.root / "plant.db").string() + "\r\n");
  }
  // The table the seeds read, made again when an input dropped or emptied it.
  void Refill() {
    CDbConnection connection;
    if (!OpenXdcConnection(&connection, u"plant", nullptr, nullptr)) return;
    connection.Execute(u"CREATE TABLE IF NOT EXISTS T (a INTEGER, b TEXT, c DOUBLE PRECISION, d TIMESTAMP)", nullptr, 0);
    connection.Execute(u"INSERT INTO T SELECT 1, 'one', 0.5, '2024-01-02 03:04:05' WHERE NOT EXISTS (SELECT 1 FROM T)",
                       nullptr, 0);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::SilenceLog();
  static Database database;
  database.Refill();
  const std::vector<std::uint8_t> open = test::Co(u"plant", u"T", 1).Payload();
  for (const RemotePeer peer : {RemotePeer::Local, RemotePeer::Other}) {
    RemoteDbCursors cursors;
    const RemoteDbCaller caller{peer, u"fuzz", &cursors, 512};  // a small budget: every page is capped
    CByteBuffer frame;
    CByteBuffer reply;
    frame.Write(open.data(), open.size());
    frame.Rewind();
    RemoteDbRequest::Execute(frame, reply, caller);
    const std::optional<test::DbReply> opened = test::ParseDbReply({reply.GetData(), reply.GetLength()}, u"CO");
    Check(opened.has_value());

    frame.Reset();
    frame.Write(data, size);
    frame.Rewind();
    CWideStringHolder<64> code;
    frame.ReadString(code);
    // The handle pair of "CF" and "CC" becomes that of the open cursor, which the fuzzer
    // could not guess, so that its rows and counts are what varies.
    if ((code.view() == u"CF" || code.view() == u"CC") && opened->result == 0 &&
        frame.GetWrittenLength() - frame.GetPosition() >= 8) {
      std::uint8_t* at = frame.GetData() + frame.GetPosition();
      for (const std::uint32_t handle : {opened->connection, opened->cursor})
        for (int i = 0; i < 4; ++i) *at++ = static_cast<std::uint8_t>(handle >> (8 * i));
    }
    frame.Rewind();
    RemoteDbRequest::Execute(frame, reply, caller);
    Check(test::ParseDbReply({reply.GetData(), reply.GetLength()}, code.view()).has_value());
  }
  return 0;
}
