/*
 * Builds option message blocks for the tests. AppendOptionBlock writes a header, then the field
 * ids, then one record per option with its fields in id-list order. AppendField turns each id into
 * a value taken from a TestOption. The id lists fix which fields each block carries and in what
 * order: the Nstd lists add id 87, which writes rootId, and the futures lists use ids 84 and 75
 * for a 64-wide symbol and underlying. TestClients owns the recording clients, while OptionChain
 * and SymbolsOf make test inputs and compare results.
 */
#include "OptionTestSupport.h"

// Each handle is detached while its recorder still exists; the recorders are freed only
// afterwards, when m_clients is destroyed.
TestClients::~TestClients() {
  for (auto& c : m_clients) c->Handle()->Detach();
}

TestClients::Client TestClients::New() {
  m_clients.push_back(std::make_unique<orvtest::FakeZmOrvEnt>());
  // The raw pointer stays valid for the life of this TestClients: the vector holds unique_ptrs, so
  // growing it moves only the pointers, not the recorders.
  return {m_clients.back().get(), m_clients.back()->Handle()};
}

const std::vector<uint8_t> kOptionBaseIds = {1, 2, 40, 44, 5, 39, 47};
const std::vector<uint8_t> kOptionQuoteIds = {1, 6, 8, 7, 9, 10, 12, 11, 13, 14, 16, 15, 17, 18};
const std::vector<uint8_t> kOptionADIds = {1, 2, 26, 35, 27, 29, 28, 30, 31};
const std::vector<uint8_t> kNstdBaseIds = {1, 2, 40, 44, 5, 39, 47, 87};
const std::vector<uint8_t> kNstdQuoteIds = {1, 6, 8, 7, 9, 10, 12, 11, 13, 14, 16, 15, 17, 18, 87};
const std::vector<uint8_t> kNstdADIds = {1, 2, 26, 35, 27, 29, 28, 30, 31, 87};
const std::vector<uint8_t> kFutOptionBaseIds = {84, 75, 40, 44, 5, 39, 47};
const std::vector<uint8_t> kFutOptionQuoteIds = {84, 75, 6,  8,  7,  9,  10, 12, 11, 13, 14,
                                                 16, 15, 17, 18, 26, 35, 27, 29, 28, 30, 31};

namespace {

void AppendField(MessageBuilder& m, uint8_t id, const TestOption& o, OptionFamily family) {
  const bool future = family == OptionFamily::kFuture;
  // Equity keys are 12 wide, while wide-equity and future keys are 64. This width applies to id 1
  // only: id 2 is always 12 wide, and ids 84 and 75 are always 64.
  const size_t keyWidth = family == OptionFamily::kEquity ? 12 : 64;
  switch (id) {
    case 1: m.Text(o.symbol, keyWidth); break;
    case 84: m.Text(o.symbol, 64); break;
    case 2: m.Text(o.underlying, 12); break;
    case 75: m.Text(o.underlying, 64); break;
    // Futures blocks carry the expiration as a double; the other families narrow it to float.
    case 40: future ? m.Double(o.expiration) : m.Float(static_cast<float>(o.expiration)); break;
    case 44: m.Float(o.strike); break;
    case 5: m.U8(static_cast<uint8_t>(o.type)); break;
    case 39: m.U8('A'); break;
    case 47: m.I32(1000); break;
    case 6: m.Float(o.bid); break;
    case 10: m.Float(o.bid + 1); break;
    case 14: m.Float(o.bid + 0.5f); break;
    // Fixed values, shared by every option, so the tests check derived fields through bid and iv
    // alone.
    case 7: case 11: case 15: m.Double(46367.204396); break;
    case 8: case 12: case 16: m.Text("CBOE", 4); break;
    case 9: m.I32(10); break;
    case 13: m.I32(20); break;
    case 17: m.I32(30); break;
    case 18: m.I32(500); break;
    case 26: m.Float(o.iv); break;
    case 35: m.Float(o.iv + 0.01f); break;
    case 27: m.Float(o.iv / 2); break;
    case 29: m.Float(o.iv / 10); break;
    case 28: m.Float(o.iv * 2); break;
    case 30: m.Float(-o.iv); break;
    case 31: m.Float(o.iv / 100); break;
    case 87: m.I32(o.rootId); break;
    // An id with no case writes nothing for that field.
    default: break;
  }
}

}  // namespace

void AppendOptionBlock(MessageBuilder& m, uint8_t type, const std::vector<uint8_t>& ids,
                       const std::vector<TestOption>& options, OptionFamily family, uint8_t isLast) {
  // The record count is options.size() and the field count is ids.size(). Both are narrowed, so a
  // list longer than 255 ids wraps around.
  m.Header(type, static_cast<uint32_t>(options.size()), static_cast<uint8_t>(ids.size()), isLast);
  for (uint8_t id : ids) m.U8(id);
  for (const TestOption& o : options)
    for (uint8_t id : ids) AppendField(m, id, o, family);
}

MessageBuilder OptionBlock(uint8_t type, const std::vector<uint8_t>& ids, const std::vector<TestOption>& options,
                           OptionFamily family) {
  MessageBuilder m;
  AppendOptionBlock(m, type, ids, options, family);
  return m;
}

std::vector<TestOption> OptionChain(const std::string& underlying, int count, float bid, float iv) {
  std::vector<TestOption> out;
  for (int i = 0; i < count; ++i) {
    TestOption o;
    o.symbol = underlying + std::to_string(i);
    o.underlying = underlying;
    // Each pair of options shares a strike: OptionChain("X", 3) gives X0 call at 100, X1 put at
    // 100, and X2 call at 105.
    o.strike = 100.0f + 5.0f * static_cast<float>(i / 2);
    o.type = i % 2 == 0 ? 'C' : 'P';
    o.bid = bid;
    o.iv = iv;
    out.push_back(o);
  }
  return out;
}

std::vector<std::string> SymbolsOf(const std::vector<OptionEventRow>& rows) {
  std::vector<std::string> out;
  for (const OptionEventRow& r : rows) out.push_back(r.symbol);
  return out;
}

std::vector<std::string> SymbolsOf(const std::vector<TestOption>& options) {
  std::vector<std::string> out;
  for (const TestOption& o : options) out.push_back(o.symbol);
  return out;
}
