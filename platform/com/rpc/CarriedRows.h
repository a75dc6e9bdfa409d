// The rows of an object that is a run of rows (orvcom::RowSource), sent
// after its reference, and the proxy's answers from them: an event's cursor
// of thousands of records reaches the peer in the message that names it,
// and walking it there costs no call back.
//
//   rows block  IID of the table | u32 rows | u32 position | u16 step member
//               | u16 reader count | u16 member index per reader | the shown
//               rows: max(rows, 1), each reader in turn: u8 1 and its [out]
//               values by their types, or u8 0 and i32 its failing HRESULT
//
// A value is an i16 (VT_I2, VT_BOOL), i32 (VT_I4), f32, f64 (VT_R8,
// VT_DATE), u8 (VT_UI1) or a BSTR. Only tables whose readers give nothing
// else, and that have a Next (no [in], one VARIANT_BOOL retval), are
// carried.
//
// The position lives in the proxy from then on: Next and the readers are
// answered there. Any other call (Find, a call through IDispatch) first
// brings the object to the proxy's position with the Nexts the proxy
// answered, then goes to the object, and every later call goes there too,
// so the object stays the one truth of where it stands.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "platform/com/rpc/Wire.h"

namespace orvrpc {

struct CarriedRows {
  const orvcom::InterfaceInfo* info = nullptr;
  uint32_t rows = 0;
  uint32_t position = 0;
  uint16_t step = 0;
  std::vector<int> readerOf;  // per member of the table: its place among the readers, or -1
  std::vector<uint16_t> readers;
  std::vector<int> fixed;         // per reader: its values' bytes, -1 when they hold a string
  std::string bytes;              // the shown rows
  // Where each reader's answer of each shown row starts in bytes (row by
  // row, readers in order), noted when the rows were checked on arrival.
  std::vector<uint32_t> answerAt;

  // The Nexts answered here that the object has not made yet, and whether
  // calls go to the object now.
  uint32_t unsentSteps = 0;
  bool forwarding = false;
};

// Rows past this many bytes are not carried: the reference goes alone, and
// the frame stays well within what a peer reads (kMaxFrameBody).
constexpr size_t kMaxCarriedBytes = kMaxFrameBody / 2;

// Whether `p` travels with its rows as the interface `itf`: a row source
// whose dispatch table is that interface (or `itf` is IDispatch or
// IUnknown and names it) and can be carried.
const orvcom::InterfaceInfo* CarriedTable(IUnknown* p, REFIID itf);

// Writes the rows block of `p` as the interface of `info`. False, with
// nothing written, when a reader gives a value the block does not carry or
// the rows take more than kMaxCarriedBytes.
bool WriteCarriedRows(Writer& w, IUnknown* p, const orvcom::InterfaceInfo* info);

// Reads a rows block; DecodeError on one that does not hold what it says.
std::unique_ptr<CarriedRows> ReadCarriedRows(Reader& r);

// How the proxy treats a call of member `index` of `info`.
enum class CarriedAnswer {
  kHere,      // answered from the rows
  kCatchUp,   // the object must first make the unsent Nexts, then it serves
  kObject,    // the object serves it
};
CarriedAnswer ClassifyCall(const CarriedRows& rows, const orvcom::InterfaceInfo* info, unsigned index);

// Answers a kHere call into the caller's [out] pointers (checked non-null).
HRESULT AnswerFromRows(CarriedRows& rows, unsigned index, void** argv);

}  // namespace orvrpc
