// A fixture for the session's tables against the live services: orvsim in a
// process of its own with its market's size as the test gives it, alice
// signed in on the equities and the futures service, and the snapshot calls
// the services journal. A table of the test's own, made from m_dir, then
// asks these managers as the session asks its own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "OrvSimControl.hh"
#include "OrvSimProcess.h"
#include "tests/feed/TempDir.h"
#include "zmdataservice410.hh"

namespace orvtest {

class LiveServiceTest : public ::testing::Test {
 protected:
  // market: orvsim's options for the size of its market ("--stocks", "5").
  explicit LiveServiceTest(std::vector<std::string> market) : m_market(std::move(market)) {}

  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  // The snapshot calls the services received since the last look, each
  // "operation args"; without the field lists the requests carry when
  // withFields is false.
  std::vector<std::string> SnapshotCalls(bool withFields = true);

  TempDir m_dir;
  std::unique_ptr<orvsim::OrvSimProcess> m_sim;
  OrvSim::Control_var m_control;
  Orv::ZmDataManager_var m_equities;
  Orv::ZmDataManager_var m_futures;

 private:
  std::vector<std::string> m_market;
  CORBA::ULong m_seen = 0;
};

}  // namespace orvtest
