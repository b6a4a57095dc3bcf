// Events: auto-reset and manual-reset, optionally named within the process.
//
// Contract:
// - Set() on an auto-reset event lets exactly one wait through and resets the event; when no
//   thread waits, the event stays set until one wait takes it.
// - Set() on a manual-reset event lets every present and later wait through until Reset().
// - A name makes the event process-wide: CreateNamed with a name already in use returns that
//   same event (its reset kind and state are kept; `created` tells which happened), so two
//   parties that each create the event by name share it. Names are compared exactly. A name
//   is free again once every holder has let its event go.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/win/wait.h"

namespace zorvik {

class Event final : public Waitable {
 public:
  enum class ResetKind { Auto, Manual };

  Event(ResetKind reset, bool initiallySet);

  // An empty name gives an unnamed event.
  static std::shared_ptr<Event> CreateNamed(std::u16string_view name, ResetKind reset, bool initiallySet,
                                            bool* created = nullptr);
  // The existing event of that name, or null (logged) when there is none.
  static std::shared_ptr<Event> OpenNamed(std::u16string_view name);

  void Set();
  void Reset();
  bool IsSet() const;
  const std::u16string& Name() const { return name_; }

 private:
  bool TryTakeLocked() override;
  std::size_t TakersLocked() const override;

  const ResetKind reset_;
  bool set_;
  std::u16string name_;
};

}  // namespace zorvik
