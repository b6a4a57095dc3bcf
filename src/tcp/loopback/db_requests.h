// Requests of command 'B' built field by field and replies read back, for the tests, the
// fuzz seeds, the soak and the benchmark.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tcp/loopback/loopback_client.h"
#include "util/byte_buffer.h"

namespace zorvik::test {

class DbRequest {
 public:
  explicit DbRequest(std::u16string_view code) : m_code(code) { Text(code); }

  DbRequest& Int(std::int32_t value) {
    for (int i = 0; i < 4; ++i) m_bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >> (8 * i)));
    return *this;
  }
  // `wide` false: the 8-bit archive form, without the Unicode marker.
  DbRequest& Text(std::u16string_view text, bool wide = true) {
    CByteBuffer archive;
    archive.WriteString(text, wide);
    m_bytes.insert(m_bytes.end(), archive.GetData(), archive.GetData() + archive.GetLength());
    return *this;
  }
  DbRequest& Texts(std::initializer_list<std::u16string_view> texts) {
    Int(static_cast<std::int32_t>(texts.size()));
    for (const std::u16string_view text : texts) Text(text);
    return *this;
  }
  // The payload after the command byte.
  const std::vector<std::uint8_t>& Payload() const { return m_bytes; }
  const std::u16string& Code() const { return m_code; }

 private:
  std::u16string m_code;
  std::vector<std::uint8_t> m_bytes;
};

// "EX": kind, connection, SQL text, table, condition, column names, values.
inline DbRequest Ex(std::int32_t kind, std::u16string_view connection, std::u16string_view sql,
                    std::u16string_view table = {}, std::u16string_view condition = {},
                    std::initializer_list<std::u16string_view> columns = {},
                    std::initializer_list<std::u16string_view> values = {}) {
  DbRequest request(u"EX");
  request.Int(kind).Text(connection).Text(sql).Text(table).Text(condition).Texts(columns).Texts(values);
  return request;
}

// "CO": connection, table, filter, extra table text, SQL text, option, column names, page size.
inline DbRequest Co(std::u16string_view connection, std::u16string_view table, std::int32_t pageSize,
                    std::u16string_view sql = {}, std::u16string_view filter = {}, std::u16string_view extra = {},
                    std::initializer_list<std::u16string_view> columns = {}, std::int32_t option = 0) {
  DbRequest request(u"CO");
  request.Text(connection).Text(table).Text(filter).Text(extra).Text(sql).Int(option).Texts(columns).Int(pageSize);
  return request;
}

inline DbRequest Cf(std::uint32_t connection, std::uint32_t cursor, std::int32_t first, std::int32_t count) {
  DbRequest request(u"CF");
  request.Int(static_cast<std::int32_t>(connection)).Int(static_cast<std::int32_t>(cursor)).Int(first).Int(count);
  return request;
}

inline DbRequest Cc(std::uint32_t connection, std::uint32_t cursor) {
  DbRequest request(u"CC");
  request.Int(static_cast<std::int32_t>(connection)).Int(static_cast<std::int32_t>(cursor));
  return request;
}

// One value as the reply carries it.
struct WireDbValue {
  std::uint8_t kind = 6;
  std::int64_t integer = 0;  // kinds 0 and 1; the FILETIME of kind 5
  double real = 0;
  std::u16string text;

  bool operator==(const WireDbValue&) const = default;
};

struct WireDbColumn {
  std::u16string name;
  std::int32_t type = 0;
  std::int32_t size = 0;
  std::uint8_t flag = 0;
};

struct DbReply {
  std::int32_t result = 0;
  std::u16string message;
  std::int32_t rowCount = 0;
  std::int32_t firstRow = 0;
  std::int32_t lastRow = 0;
  std::uint32_t connection = 0;
  std::uint32_t cursor = 0;
  std::vector<WireDbColumn> columns;
  std::vector<WireDbValue> values;
};

// Every field is set, so that a value kept from an earlier reply holds nothing of it.
inline bool ReadWireValue(CByteBuffer& in, WireDbValue& value) {
  if (!in.ReadInt8(value.kind)) return false;
  value.integer = 0;
  value.real = 0;
  if (value.kind != 3) value.text.clear();
  std::int32_t word = 0;
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  switch (value.kind) {
    case 0:
    case 1:
      if (!in.ReadInt32(word)) return false;
      value.integer = word;
      return true;
    case 2:
      return in.ReadDouble(value.real);
    case 3: {
      CWideStringHolder<64> text;
      if (!in.ReadString(text)) return false;
      value.text = text.view();
      return true;
    }
    case 5:
      if (!in.ReadInt32(low) || !in.ReadInt32(high)) return false;
      value.integer = static_cast<std::int64_t>((std::uint64_t{high} << 32) | low);
      return true;
    default:
      return true;
  }
}

// A reply of the request code `code`, read whole into `reply`; false when its bytes do not make
// one. A client reading page after page passes the same reply: its values keep their storage.
inline bool ReadDbReply(std::span<const std::uint8_t> payload, std::u16string_view code, DbReply& reply) {
  CByteBuffer in;
  // At once: a page of rows would otherwise grow the buffer a unit at a time.
  in.Reserve(payload.size());
  in.Write(payload.data(), payload.size());
  in.Rewind();
  reply.message.clear();
  reply.rowCount = reply.firstRow = reply.lastRow = 0;
  reply.connection = reply.cursor = 0;
  reply.columns.clear();
  CWideStringHolder<64> text;
  if (!in.ReadInt32(reply.result) || !in.ReadString(text)) return false;
  reply.message = text.view();
  std::int32_t count = 0;
  const auto readValues = [&] {
    if (!in.ReadInt32(count) || count < 0) return false;
    reply.values.resize(static_cast<std::size_t>(count));
    for (WireDbValue& value : reply.values)
      if (!ReadWireValue(in, value)) return false;
    return true;
  };
  if (reply.result == 0 && code == u"CO") {
    std::int32_t columns = 0;
    if (!in.ReadInt32(reply.rowCount) || !in.ReadInt32(reply.firstRow) || !in.ReadInt32(reply.lastRow) ||
        !in.ReadInt32(reply.connection) || !in.ReadInt32(reply.cursor) || !in.ReadInt32(columns) || columns < 0)
      return false;
    reply.columns.resize(static_cast<std::size_t>(columns));
    for (WireDbColumn& column : reply.columns) {
      if (!in.ReadString(text) || !in.ReadInt32(column.type) || !in.ReadInt32(column.size) ||
          !in.ReadInt8(column.flag))
        return false;
      column.name = text.view();
    }
    if (!readValues()) return false;
  } else if (reply.result == 0 && code == u"CF") {
    if (!in.ReadInt32(reply.firstRow) || !in.ReadInt32(reply.lastRow) || !readValues()) return false;
  } else {
    reply.values.clear();
  }
  return in.GetPosition() == in.GetWrittenLength();
}

// A reply of the request code `code`, read whole; nothing when its bytes do not make one.
inline std::optional<DbReply> ParseDbReply(std::span<const std::uint8_t> payload, std::u16string_view code) {
  DbReply reply;
  if (!ReadDbReply(payload, code, reply)) return std::nullopt;
  return reply;
}

// Sends the request as frame 'B' and reads its reply; nothing when none came or it does not read.
inline std::optional<DbReply> AskDb(LoopbackClient& client, const DbRequest& request) {
  if (!client.SendFrame('B', request.Payload())) return std::nullopt;
  const std::optional<LoopbackFrame> frame = client.ReadFrame();
  if (!frame || frame->command != 'B') return std::nullopt;
  return ParseDbReply(frame->payload, request.Code());
}

}  // namespace zorvik::test
