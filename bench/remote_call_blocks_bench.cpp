// Remote calls that move blocks (command 'D'), through decode, check, dispatch and reply with
// no socket, each against its floor, the direct core-library calls, timed in the same run:
// BM_RemoteReadIntBlock reads 1000 Integer tags with id 355 (floor: CVReadIntBlock of the same
// keys); BM_RemoteRunBlock runs 100 compiled expressions with id 811 (floor: MTExecute of the
// same codes). Each prints "times_direct", how many times slower the remote form is (goal: at
// most 1.5).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_project.h"
#include "platform/corelib/tag_blocks.h"
#include "platform/expr/expression_engine.h"
#include "remote/remote_call.h"
#include "remote/remote_call_session.h"
#include "remote/remote_call_test_support.h"
#include "util/byte_buffer.h"

namespace {

using namespace zorvik;
using Clock = std::chrono::steady_clock;

// Tags T0 to T999 are declared and expression i reads tag T<i>, so kExpressions must not exceed
// kTags or the later expressions would name tags the project lacks.
constexpr int kTags = 1000;
constexpr int kExpressions = 100;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The tag list is built by the lambda on the first call only, since the project is a local static.
// Each benchmark calls this before its timed loop, so the set-up cost stays out of the figures.
bench::BenchProject& Shared() {
  static bench::BenchProject project([] {
    std::u16string tags;
    for (int i = 0; i < kTags; ++i) tags += u"T" + Utf8ToUtf16(std::to_string(i)) + u" Integer\n";
    return tags;
  }());
  return project;
}

// Resolves the names once, ahead of the timing, so that neither the remote form nor the floor pays
// for name lookups. The project must be open by then, hence the Shared() call before it.
std::vector<TagAddressKey> Keys() {
  std::vector<TagAddressKey> keys(kTags);
  for (int i = 0; i < kTags; ++i) DBGetVar(keys[static_cast<std::size_t>(i)], u"T" + Utf8ToUtf16(std::to_string(i)));
  return keys;
}

// Joins the keys' wire forms in order with no count in front; the request carries the count as a
// separate integer.
test::Bytes KeyBytes(const std::vector<TagAddressKey>& keys) {
  test::Bytes out;
  for (const TagAddressKey& key : keys) {
    const test::Bytes one = test::KeyBytes(key);
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

// Runs `remote` and then `direct` as often, and reports the ratio of their times.
template <typename Remote, typename Direct>
void Compare(benchmark::State& state, Remote remote, Direct direct) {
  // The remote loop has to come first: only after it does state.iterations() give the number of
  // passes the floor must repeat. With equal passes the ratio of the totals is the ratio per pass,
  // so 3 s against 2 s gives 1.5. The floor runs outside the state loop and so does not enter the
  // benchmark's own time.
  const Clock::time_point start = Clock::now();
  for (auto _ : state) remote();
  const double remoteSeconds = Seconds(start);
  const Clock::time_point floorStart = Clock::now();
  for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) direct();
  const double floorSeconds = Seconds(floorStart);
  if (floorSeconds > 0) state.counters["times_direct"] = remoteSeconds / floorSeconds;
}

void BM_RemoteReadIntBlock(benchmark::State& state) {
  Shared();
  const std::vector<TagAddressKey> keys = Keys();
  RemoteCallExecutor executor;
  RemoteCallSession session(0x00010005, u"bench", 8);
  // Built once, so encoding the request is not measured. The three outputs have room for 4, 2 and
  // 8 bytes per tag, 4000, 2000 and 8000 bytes in all, matching the value, quality and time arrays
  // of the direct call.
  const test::Bytes request = test::RemoteRequest(355)
                                  .In(KeyBytes(keys))
                                  .Int(kTags)
                                  .Out(kTags * 4)
                                  .Out(kTags * 2)
                                  .Out(kTags * 8)
                                  .Payload();
  std::size_t replyBytes = 0;
  const auto send = [&](std::span<const std::uint8_t> reply) { replyBytes += reply.size(); };
  std::vector<std::int32_t> values(kTags);
  std::vector<std::uint16_t> qualities(kTags);
  std::vector<FileTime> times(kTags);
  Compare(
      state, [&] { executor.Execute(request, {RemotePeer::Local, u"127.0.0.1", &session}, send); },
      [&] {
        benchmark::DoNotOptimize(CVReadIntBlock(keys.data(), kTags, values.data(), qualities.data(), times.data()));
      });
  benchmark::DoNotOptimize(replyBytes);
  // Items are tags, not calls: 10 iterations count as 10,000.
  state.SetItemsProcessed(state.iterations() * kTags);
}
BENCHMARK(BM_RemoteReadIntBlock);

void BM_RemoteRunBlock(benchmark::State& state) {
  Shared();
  RemoteCallExecutor executor;
  RemoteCallSession session(0x00010005, u"bench", 8);
  // The codes come from id 810, as a client gets them.
  CByteBuffer texts;
  // The block opens with this 32-bit count, followed by the texts; the text for i = 7 is "T7 * 2 +
  // 7".
  const std::uint32_t count = kExpressions;
  texts.Write(&count, sizeof count);
  for (int i = 0; i < kExpressions; ++i)
    texts.WriteString(u"T" + Utf8ToUtf16(std::to_string(i)) + u" * 2 + " + Utf8ToUtf16(std::to_string(i)), true);
  const test::Bytes compile = test::RemoteRequest(810)
                                  .In(test::Bytes(texts.GetData(), texts.GetData() + texts.GetLength()))
                                  .Int(kExpressions)
                                  .Out(0)
                                  .Out(kExpressions * 4)
                                  .Out(0)
                                  .Payload();
  // Compiled once, outside the timing, and in the same session that later runs the codes. The 3
  // matches the three outputs requested above.
  const std::optional<test::Bytes> compiled =
      test::RunRemoteCall(executor, compile, {RemotePeer::Local, u"127.0.0.1", &session});
  const std::optional<test::RemoteReply> reply = compiled ? test::ParseRemoteReply(*compiled, 3) : std::nullopt;
  if (!reply) {
    state.SkipWithError("the expressions did not compile");
    return;
  }
  const test::Bytes& block = reply->outputs[0];
  std::vector<std::vector<std::uint8_t>> codes;
  // Skips the 4-byte header, then steps over records of a 4-byte length and that many code bytes.
  // A length of 20 at offset 4 puts the code in bytes 8 to 27 and the next record at 28. The loop
  // ends when no full length field is left.
  for (std::size_t at = 4; at + 4 <= block.size();) {
    const auto length = static_cast<std::size_t>(test::IntOf({block.data() + at, 4}));
    codes.emplace_back(block.begin() + static_cast<std::ptrdiff_t>(at + 4),
                       block.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
    at += 4 + length;
  }
  // Sends the compiled block back unchanged, header included, so both sides run the same codes.
  const test::Bytes request = test::RemoteRequest(811).In(block).Int(kExpressions).Out(0).Payload();
  std::size_t replyBytes = 0;
  const auto send = [&](std::span<const std::uint8_t> bytes) { replyBytes += bytes.size(); };
  MathValue result;
  Compare(
      state, [&] { executor.Execute(request, {RemotePeer::Local, u"127.0.0.1", &session}, send); },
      [&] {
        // One pass makes 100 direct calls against a single remote request. The codes were split
        // beforehand, so the floor does no parsing of the block.
        for (const auto& code : codes) benchmark::DoNotOptimize(MTExecute(code.data(), result, -1, -1, -1, nullptr));
      });
  benchmark::DoNotOptimize(replyBytes);
  state.SetItemsProcessed(state.iterations() * kExpressions);
}
BENCHMARK(BM_RemoteRunBlock);

}  // namespace
