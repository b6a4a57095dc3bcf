// Command '3' of a kept expression that reads five tags, as a client's receive job runs it:
// the line is widened, the client's kept code found and run, the result formatted into the
// reply and the reply turned into bytes (the socket's send is left out). The floor runs the
// same compiled code with MTExecute2 and formats it with MTGetString. BM_KeptExpression
// items/s divided by the floor's is the cost of the command around the engine.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_project.h"
#include "platform/corelib/corelib_tags.h"
#include "platform/expr/expression_engine.h"
#include "tcp/client_socket.h"
#include "tcp/command_names.h"
#include "tcp/expression_commands.h"
#include "tcp/tcp_server_task.h"

namespace {

using namespace zorvik;

constexpr char kLine[] = "Tank1+Tank2*Tank3-Tank4/Tank5";

struct Fixture {
  Fixture() : project(u"Tank1 Real\nTank2 Real\nTank3 Integer\nTank4 Real\nTank5 Real\n"), client(server) {
    const char16_t* names[] = {u"Tank1", u"Tank2", u"Tank3", u"Tank4", u"Tank5"};
    for (int i = 0; i < 5; ++i) {
      TagAddressKey key;
      DBGetVar(key, names[i]);
      CVWriteDouble(key, 1.5 + i, -1);
    }
  }
  bench::BenchProject project;
  CTCPServerTask server;
  CClientSocket client;
};

void BM_KeptExpression(benchmark::State& state) {
  Fixture fixture;
  const std::string_view line(kLine);
  const std::span<const std::uint8_t> payload{reinterpret_cast<const std::uint8_t*>(line.data()), line.size()};
  std::u16string scratch;
  std::u16string result;
  std::u16string reply;
  for (auto _ : state) {
    reply.assign(u"\x02" u"3");
    ForEachLineName(payload, scratch, [&](std::u16string_view expression) {
      fixture.client.Expressions().Evaluate(fixture.client, expression, result);
      reply.append(u"1").append(expression).append(u"\t").append(result).push_back(u'\n');
    });
    reply.push_back(u'\x03');
    benchmark::DoNotOptimize(ExpressionReplyBytes(reply));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeptExpression);

void BM_EngineFloor(benchmark::State& state) {
  Fixture fixture;
  const std::u16string text = Utf8ToUtf16(kLine);
  std::vector<std::uint8_t> code(kExpressionCodeBytes);
  MTCompile(text.c_str(), code.data(), kExpressionCodeBytes, 0);
  char16_t buffer[kMathTextSize];
  for (auto _ : state) {
    MathValue value;
    MTExecute2(code.data(), value, -1, -1, -1, nullptr);
    benchmark::DoNotOptimize(MTGetString(buffer, value, kMathTextSize));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineFloor);

}  // namespace
