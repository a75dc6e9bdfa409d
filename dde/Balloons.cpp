/*
 * Turns the bridge's reports into tray balloons. ShowNotFound keeps only server errors whose
 * description names a missing record and passes them to ShowGone, which words the warning, clears
 * the balloon up and shows the new one. Show does nothing without a tray, so neither does anything
 * built on it.
 */
#include "dde/Balloons.h"

#include <string>

#include "dde/CSystemTray.h"
#include "platform/ui/shellapi.h"

namespace zmdde {

namespace {
// Balloons stay up this long unless a newer one replaces them.
constexpr UINT kBalloonSeconds = 10;

// Any kind not listed here reads as plain "data".
const char* KindName(DataTypeEnum kind) {
  switch (kind) {
    case enStockData: return "stock";
    case enOptionData: return "option";
    case enNstdOptionData: return "non-standard option";
    case enFutureData: return "future";
    case enFutureOptionData: return "future option";
    case enIVIndexData: return "IV index";
    case enIVSurfaceData: return "IV surface";
    case enFutIVIndexData: return "future IV index";
    case enFutIVSurfaceData: return "future IV surface";
    case enIVATMData: return "ATM volatility";
    default: return "data";
  }
}
}  // namespace

void Balloons::ShowNotFound(const SubscriptionRequest& request, const _com_error& error) {
  // The server's text for a name it has no record of.
  using orvcom::Narrow;
  // The match is on the description's text and is case-sensitive; any other failure returns
  // without a balloon.
  if (Narrow(error.Description()).find("Not found") == std::string::npos) return;
  ShowGone(request.kind, Narrow(request.symbol));
}

void Balloons::ShowGone(DataTypeEnum kind, const std::string& symbol) {
  // For example, enFutureData with symbol "ESZ" gives "No future ESZ at the service: not found".
  const std::string text = std::string("No ") + KindName(kind) + " " + symbol +
                           " at the service: not found";
  Clear();
  Show(text.c_str(), "Subscribe", NIIF_WARNING);
}

void Balloons::Show(const char* text, const char* title, DWORD icon) {
  if (m_tray) m_tray->ShowBalloon(text, title, icon, kBalloonSeconds);
}

// Empty text and title with no icon, passed through Show like any other balloon.
void Balloons::Clear() { Show("", "", NIIF_NONE); }

}  // namespace zmdde
