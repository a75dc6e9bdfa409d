// What the option table tests share: the clients that keep the events they
// are sent, and blocks of options written the way the services write them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "MessageBuilder.h"
#include "feed/CEventClient.h"
#include "feed/CSymbolKey.h"
#include "feed/MessageFormat.h"
#include "server/contract/BraskOrvEntTypes.h"
#include "server/contract/Records.h"
#include "tests/support/FakeZmOrvEnt.h"

// A client as the event tasks see it: it keeps every event, each row read
// back through its cursor.
using OptionEvent = orvtest::FakeZmOrvEnt::Event;
using OptionEventRow = orvtest::FakeZmOrvEnt::Row;

// Subscribing clients of one test: the recording objects and the handles
// the tables keep.
class TestClients {
 public:
  struct Client {
    orvtest::FakeZmOrvEnt* events;
    CEventClientPtr handle;
  };
  ~TestClients();
  Client New();

 private:
  std::vector<std::unique_ptr<orvtest::FakeZmOrvEnt>> m_clients;
};

// One option of a test block. The other values follow from these: ask is
// bid + 1, last bid + 0.5; pre_iv is iv + 0.01, delta iv / 2, gamma iv / 10,
// vega iv * 2, theta -iv, rho iv / 100.
struct TestOption {
  std::string symbol;
  std::string underlying;
  float strike = 100;
  char type = 'C';
  double expiration = 46000;
  float bid = 1;
  float iv = 0.25f;
  int32_t rootId = 0;
};

// Ids and widths of the equity option blocks (key width 12, or 64 under
// protocol version 2) and of the futures option blocks (64-byte symbols,
// double expiration).
enum class OptionFamily { kEquity, kWideEquity, kFuture };

extern const std::vector<uint8_t> kOptionBaseIds;
extern const std::vector<uint8_t> kOptionQuoteIds;
extern const std::vector<uint8_t> kOptionADIds;
extern const std::vector<uint8_t> kNstdBaseIds;
extern const std::vector<uint8_t> kNstdQuoteIds;
extern const std::vector<uint8_t> kNstdADIds;
extern const std::vector<uint8_t> kFutOptionBaseIds;
extern const std::vector<uint8_t> kFutOptionQuoteIds;

// A block of the given type and ids, one record per option.
void AppendOptionBlock(MessageBuilder& m, uint8_t type, const std::vector<uint8_t>& ids,
                       const std::vector<TestOption>& options, OptionFamily family = OptionFamily::kEquity,
                       uint8_t isLast = 1);
MessageBuilder OptionBlock(uint8_t type, const std::vector<uint8_t>& ids, const std::vector<TestOption>& options,
                           OptionFamily family = OptionFamily::kEquity);

// Hands each block of a message to the table as the pull thread does.
// Returns whether the walk reached the last block.
template <class Table>
bool Apply(Table& table, const MessageBuilder& m) {
  return WalkMessage(m.data(), m.size(), [&](const BlockHeader& h, const uint8_t* body, const uint8_t* end) {
    return table.UpdateData(body, end, h.type, h.blocks_amount, h.fields_amount, false);
  });
}

// count options of an underlying: strikes 100, 105, ... alternating call
// and put, symbol underlying + index.
std::vector<TestOption> OptionChain(const std::string& underlying, int count, float bid = 1, float iv = 0.25f);

template <class Record>
std::vector<std::string> SymbolsOf(const std::vector<Record>& rows) {
  std::vector<std::string> out;
  for (const Record& r : rows) out.push_back(static_cast<const char*>(r.Symbol));
  return out;
}
std::vector<std::string> SymbolsOf(const std::vector<OptionEventRow>& rows);
std::vector<std::string> SymbolsOf(const std::vector<TestOption>& options);
