// The bridge's reports to the user: balloons of the tray icon. Every part
// of the bridge that has something to say says it here; without a tray
// nothing is shown.
#pragma once

#include <string>

#include "platform/com/comdef.h"
#include "dde/SubscriptionQueue.h"

namespace zmdde {

class CSystemTray;

class Balloons {
 public:
  explicit Balloons(CSystemTray* tray) : m_tray(tray) {}

  void Show(const char* text, const char* title, DWORD icon);
  // Takes down the balloon shown, if any.
  void Clear();
  // A name the service does not know, shown once for as long as it is
  // refused: the refresh pass tries it again every round.
  void ShowNotFound(const SubscriptionRequest& request, const _com_error& error);
  // The same words for an instrument that links hold and the service
  // stopped listing.
  void ShowGone(DataTypeEnum kind, const std::string& symbol);

 private:
  CSystemTray* const m_tray;
};

}  // namespace zmdde
