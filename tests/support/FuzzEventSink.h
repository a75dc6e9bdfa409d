// The main object's event side as the fuzz targets of the tables need it:
// every event's cursor is read to its end the way a client walks it, and
// nothing is kept, as a target runs millions of inputs in one process. The
// tests' fake (FakeZmOrvEnt) keeps every event for a test to wait on.
#pragma once

#include "server/contract/CZmOrvEventSource.h"

namespace orvtest {

class FuzzEventSink final : public CZmOrvEventSource {
 public:
  HRESULT Fire_OnStocksChange(IStocksEnt* p) override { return Walk(p, &IStocksEnt::get_Symbol, &IStocksEnt::get_BidPrice); }
  HRESULT Fire_OnDirectStocksChange(IStocksEnt* p) override { return Fire_OnStocksChange(p); }
  HRESULT Fire_OnOptionsChange(IOptionsEnt* p) override { return Walk(p, &IOptionsEnt::get_Symbol, &IOptionsEnt::get_IV); }
  HRESULT Fire_OnDirectOptionsChange(IOptionsEnt* p) override { return Fire_OnOptionsChange(p); }
  HRESULT Fire_OnNstdOptionsChange(INstdOptionsEnt* p) override {
    return Walk(p, &INstdOptionsEnt::get_Symbol, &INstdOptionsEnt::get_IV);
  }
  HRESULT Fire_OnFutOptionsChange(IFutOptionsEnt* p) override {
    return Walk(p, &IFutOptionsEnt::get_Symbol, &IFutOptionsEnt::get_IV);
  }
  HRESULT Fire_OnFuturesChange(IFuturesEnt* p) override {
    return Walk(p, &IFuturesEnt::get_Symbol, &IFuturesEnt::get_BidPrice);
  }
  HRESULT Fire_OnIVIndexChange(IIVIndexesEnt* p) override {
    return Walk(p, &IIVIndexesEnt::get_StockSymbol, &IIVIndexesEnt::get_Term);
  }
  HRESULT Fire_OnIVSurfaceChange(IIVSurfacesEnt* p) override {
    return Walk(p, &IIVSurfacesEnt::get_StockSymbol, &IIVSurfacesEnt::get_Term);
  }
  HRESULT Fire_OnFutIVIndexChange(IFutIVIndexesEnt* p) override {
    return Walk(p, &IFutIVIndexesEnt::get_UnderlyingSymbol, &IFutIVIndexesEnt::get_Term);
  }
  HRESULT Fire_OnFutIVSurfaceChange(IFutIVSurfacesEnt* p) override {
    return Walk(p, &IFutIVSurfacesEnt::get_UnderlyingSymbol, &IFutIVSurfacesEnt::get_Term);
  }

 private:
  template <class I, class V>
  static HRESULT Walk(I* cursor, HRESULT (STDMETHODCALLTYPE I::*symbolOf)(BSTR*),
                      HRESULT (STDMETHODCALLTYPE I::*valueOf)(V*)) {
    for (VARIANT_BOOL more = VARIANT_TRUE; more == VARIANT_TRUE;) {
      BSTR symbol = nullptr;
      V value{};
      (cursor->*symbolOf)(&symbol);
      (cursor->*valueOf)(&value);
      SysFreeString(symbol);
      if (FAILED(cursor->Next(&more))) break;
    }
    return S_OK;
  }
};

}  // namespace orvtest
