/*
 * Answers COM queries for a family of interfaces on behalf of one session. A query looks the IID
 * up in a fixed table, builds that slot's tear-off the first time and hands out the same one
 * afterwards. Tear-offs keep no count of their own: their IUnknown calls come back to the owning
 * object, which passes each count on to the session. The byte transform runs through a function
 * pointer shared by the whole process and returns its result in task memory that the caller frees.
 */
#include "comserver/core_api_object.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "comserver/ole_al_tear_off.h"
#include "comserver/ole_ap_tear_off.h"
#include "comserver/ole_cv_tear_off.h"
#include "comserver/ole_db_tear_off.h"
#include "comserver/ole_ev_tear_off.h"
#include "comserver/ole_mt_tear_off.h"
#include "comserver/ole_tr_tear_off.h"
#include "platform/com/task_memory.h"
#include "platform/security/remote_calls.h"

namespace zorvik {
namespace {

// Atomic because it is shared by all objects and can be replaced while another thread loads it.
std::atomic<CCoreApiObject::TransformFunction> g_transform{&VcoreTransform};

class TransformTearOff final : public CoreApiTearOff<IOleTransform> {
 public:
  using CoreApiTearOff::CoreApiTearOff;

  HRESULT Transform(std::uint32_t inputLength, const std::uint8_t* input, std::uint32_t* outputLength,
                    std::uint8_t** output) override {
    // A null input is accepted with length 0. Once this check has passed, both outputs are
    // cleared, so every later failure leaves a null block and length 0.
    if (outputLength == nullptr || output == nullptr || (input == nullptr && inputLength != 0)) return kEPointer;
    *outputLength = 0;
    *output = nullptr;
    CByteBuffer in;
    CByteBuffer out;
    // Only an input larger than the inline storage needs Grow, whose failure is reported before
    // anything is written.
    if (inputLength > CByteBuffer::kInlineSize && !in.Grow(inputLength)) return kEOutOfMemory;
    if (inputLength != 0) in.Write(input, inputLength);
    if (CCoreApiObject::GetTransformFunction()(in, out, 0) == 0) return kEFail;
    const std::uint32_t length = out.GetWrittenLength();
    // At least one byte is asked for, so an empty result still yields a non-null block and differs
    // from a failure.
    auto* block = static_cast<std::uint8_t*>(CoTaskMemAlloc(std::max<std::uint32_t>(length, 1)));
    if (block == nullptr) return kEOutOfMemory;
    if (length != 0) std::memcpy(block, out.GetData(), length);
    *outputLength = length;
    *output = block;
    return kSOk;
  }
};

class CoreStubTearOff final : public CoreApiTearOff<IOleCoreStub> {
 public:
  using CoreApiTearOff::CoreApiTearOff;

  // The reserved calls all store 0; only this one answers S_FALSE, so its status must not be
  // merged with the others.
  HRESULT Reserved1(std::int32_t, std::int32_t* result) override { return Zero(result, kSFalse); }
  HRESULT Reserved2(std::int32_t* result) override { return Zero(result, kSOk); }
  HRESULT Reserved3(std::int32_t, std::int32_t* result) override { return Zero(result, kSOk); }

 private:
  static HRESULT Zero(std::int32_t* result, HRESULT answer) {
    if (result == nullptr) return kEPointer;
    *result = 0;
    return answer;
  }
};

// Gives simple tear-offs the same function signature as the MakeOle functions, so both kinds fit
// the table.
template <typename TearOffClass>
std::unique_ptr<CCoreApiObject::TearOff> Make(CCoreApiObject& owner) {
  return std::make_unique<TearOffClass>(owner);
}

struct TearOffEntry {
  IID iid;
  std::unique_ptr<CCoreApiObject::TearOff> (*make)(CCoreApiObject&);
};

// The order of the comparison and of the slots.
const std::array<TearOffEntry, 10> kTearOffs = {{
    {InterfaceId<IOleCV>::value, &MakeOleCVTearOff},
    {InterfaceId<IOleAL>::value, &MakeOleALTearOff},
    {InterfaceId<IOleAP>::value, &MakeOleAPTearOff},
    {InterfaceId<IOleDB>::value, &MakeOleDBTearOff},
    {InterfaceId<IOleCoreEmpty>::value, &Make<CoreApiTearOff<IOleCoreEmpty>>},
    {InterfaceId<IOleMT>::value, &MakeOleMTTearOff},
    {InterfaceId<IOleTransform>::value, &Make<TransformTearOff>},
    {InterfaceId<IOleTR>::value, &MakeOleTRTearOff},
    {InterfaceId<IOleCoreStub>::value, &Make<CoreStubTearOff>},
    {InterfaceId<IOleEV>::value, &MakeOleEVTearOff},
}};

}  // namespace

// The count starts at zero and the session is not counted here; the first count comes with the
// first interface handed out.
CCoreApiObject::CCoreApiObject(IUnknown& session) : m_session(session) {}

CCoreApiObject::~CCoreApiObject() = default;

void CCoreApiObject::SetTransformFunction(TransformFunction function) {
  g_transform.store(function != nullptr ? function : &VcoreTransform);
}

CCoreApiObject::TransformFunction CCoreApiObject::GetTransformFunction() { return g_transform.load(); }

std::uint32_t CCoreApiObject::AddRef() {
  m_session.AddRef();
  return ++m_references;
}

// The own count is read into `left` first, because no member may be touched after the session's
// release. Reaching zero frees nothing here: the object stays until its session deletes it.
std::uint32_t CCoreApiObject::Release() {
  const std::uint32_t left = --m_references;
  // May free the session, and this object with it.
  m_session.Release();
  return left;
}

HRESULT CCoreApiObject::QueryInterface(const IID& iid, void** object) {
  if (object == nullptr) return kEInvalidArg;
  // The object's own pointer is given, never a tear-off's, so IUnknown is the same whichever
  // interface was asked. COM clients compare that pointer to tell objects apart.
  if (iid == kIidIUnknown) {
    *object = static_cast<IUnknown*>(this);
    AddRef();
    return kSOk;
  }
  // One index serves the table and m_tearOffs, so both arrays must have the same length when a
  // family is added.
  for (std::size_t slot = 0; slot < kTearOffs.size(); ++slot) {
    if (kTearOffs[slot].iid != iid) continue;
    if (m_tearOffs[slot] == nullptr) {
      try {
        // The exception must not cross the COM call. The slot stays null after it, so a later
        // query tries again.
        m_tearOffs[slot] = kTearOffs[slot].make(*this);
      } catch (const std::bad_alloc&) {
        *object = nullptr;
        return kENoInterface;
      }
    }
    *object = m_tearOffs[slot]->InterfacePointer();
    AddRef();
    return kSOk;
  }
  *object = nullptr;
  return kENoInterface;
}

}  // namespace zorvik
