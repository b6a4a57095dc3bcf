/*
 * Connects entries of the TCP service table to the grid, trend source and trend history handlers.
 * Each installed function wraps the calling client in a connection object that lives for that one
 * call, then passes on either the raw frame or the text widened to UTF-16. Nothing is kept here
 * between calls.
 */
#include "remote/remote_data_services.h"

#include <algorithm>

#include "remote/client_grid_request.h"
#include "remote/client_trend_data_source.h"
#include "remote/remote_data_connection.h"
#include "remote/trend_history_queries.h"
#include "tcp/client_socket.h"
#include "util/byte_buffer.h"

namespace zorvik {

std::u16string WidenServiceText(std::span<const std::uint8_t> text, bool wide, char16_t end) {
  std::u16string wideText;
  if (wide) {
    // Two bytes make one character, low byte first; an odd last byte is dropped.
    wideText.resize(text.size() / 2);
    for (std::size_t i = 0; i < wideText.size(); ++i)
      wideText[i] = static_cast<char16_t>(text[2 * i] | text[2 * i + 1] << 8);
  } else {
    wideText.assign(text.begin(), text.end());
    // When `end` is absent, `find` gives npos and the minimum keeps the full length. With `end` a
    // line feed, "a\nb" is cut to min(3, 1) = 1 character, "a".
    if (end != 0) wideText.resize(std::min(wideText.size(), wideText.find(end)));
  }
  wideText.resize(std::min(wideText.size(), wideText.find(u'\0')));
  return wideText;
}

void InstallRemoteDataServices(TcpServiceTable& table) {
  table.Set(TcpService::GridData,
            [](const ServiceCall& call) {
              ClientSocketDataConnection connection(call.client);
              ProcessGridCommand(connection, WidenServiceText(call.text, call.wide));
            });
  table.Set(TcpService::DataSource,
            [](const ServiceCall& call) {
              ClientSocketDataConnection connection(call.client);
              ProcessDataSourceRequest(connection, *call.frame);
            });
  table.Set(TcpService::TrendSource, [](const ServiceCall& call) {
    ClientSocketDataConnection connection(call.client);
    ProcessTrendSourceCommand(connection, *call.frame);
  });
  table.Set(TcpService::Trend, [](const ServiceCall& call) {
    ClientSocketDataConnection connection(call.client);
    ProcessTrend(connection, *call.frame);
  });
  table.Set(TcpService::TrendText, [](const ServiceCall& call) {
    ClientSocketDataConnection connection(call.client);
    // The line feed ends an 8-bit text alone; a wide text runs on to its first null character.
    ProcessTrendText(connection, WidenServiceText(call.text, call.wide, u'\n'));
  });
  table.Set(TcpService::TrendGroupFormat,
            [](const ServiceCall& call) {
              ClientSocketDataConnection connection(call.client);
              ProcessTrendGroupFormat(connection, *call.frame);
            });
}

}  // namespace zorvik
