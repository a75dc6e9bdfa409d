/*
 * Starts a fresh simulator process for each test with the test's market options, resolves its
 * control and both data managers, and signs in on each. It also reads the simulator's call journal
 * in steps, so each look returns only the snapshot calls made since the previous one.
 */
#include "tests/support/LiveServiceTest.h"

#include "feed/CSettings.h"
#include "platform/log/Log.h"
#include "tests/feed/ServiceOrb.h"

namespace orvtest {

void LiveServiceTest::SetUpTestSuite() {
  orvlog::InitConsole();
  orvlog::SetLevel(orvlog::kWarn);
}

void LiveServiceTest::SetUp() {
  std::vector<std::string> args = {"--rate", "0"};
  args.insert(args.end(), m_market.begin(), m_market.end());
  args.insert(args.end(), {"--user", "alice:secret", "--log-level", "warn"});
  m_sim = std::make_unique<orvsim::OrvSimProcess>(m_dir.path(), args);
  m_control = Resolve<OrvSim::Control>(m_sim->Get("control"));
  // An ASSERT fails out of SetUp, so if the equities manager fails, the futures one is never
  // connected.
  for (auto* side : {&m_equities, &m_futures}) {
    Orv::ZmDataService_var service =
        Resolve<Orv::ZmDataService>(m_sim->Get(side == &m_equities ? "equities" : "futures"));
    ASSERT_FALSE(CORBA::is_nil(service));
    *side = service->GetZmDataManager();
    ASSERT_EQ((*side)->Connect("alice", "secret"), 0);
  }
}

// UseCompression is a static setting, reset to 0 so a test that changed it does not pass it on to
// the next.
void LiveServiceTest::TearDown() { CSettings::UseCompression = 0; }

std::vector<std::string> LiveServiceTest::SnapshotCalls(bool withFields) {
  std::vector<std::string> out;
  // The read asks for entries after m_seen. m_seen advances over every entry, matched or not. With
  // entries 1 to 4 read, the next look starts at 5.
  OrvSim::Journal_var j = m_control->ReadJournal(m_seen + 1);
  for (CORBA::ULong i = 0; i < j->length(); ++i) {
    m_seen = j[i].seq;
    const std::string op(j[i].operation.in());
    // rfind at position 0 tests for the prefix, so only the GetMarketData operations are kept.
    if (op.rfind("GetMarketData", 0) != 0) continue;
    std::string args(j[i].args.in());
    // When " fields=" is absent, find gives npos and substr keeps the whole string.
    if (!withFields) args = args.substr(0, args.find(" fields="));
    out.push_back(op + " " + args);
  }
  return out;
}

}  // namespace orvtest
