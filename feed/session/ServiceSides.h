// The session's two service sides, equities and futures, and which one
// serves a kind. The only place that says what each service is: its kinds,
// its tables and its names in the log (ServiceSides.cpp).
//
// Owns the two sides; they are made with the session and live as long.
#pragma once

#include <array>
#include <string>

#include "feed/session/ServiceSide.h"

namespace orvsession {

class ServiceSides {
 public:
  ServiceSides(SessionTables& tables, SubscriptionBook& book, CacheRenewal& renewal, const SessionStop& stop,
               const std::string& userForLog);

  ServiceSide& Equities() { return m_equities; }
  ServiceSide& Futures() { return m_futures; }
  const ServiceSide& Equities() const { return m_equities; }
  const ServiceSide& Futures() const { return m_futures; }
  // The side of the automation interface's futures flag.
  ServiceSide& Of(bool futures) { return futures ? m_futures : m_equities; }
  const ServiceSide& Of(bool futures) const { return futures ? m_futures : m_equities; }
  // The side whose service serves the kind: the futures one for the
  // futures kinds, the equities one for every other.
  ServiceSide& Serving(int kind) { return m_futures.Serves(kind) ? m_futures : m_equities; }
  // Both, equities first.
  std::array<ServiceSide*, 2> All() { return {&m_equities, &m_futures}; }

 private:
  ServiceSide m_equities;
  ServiceSide m_futures;
};

}  // namespace orvsession
