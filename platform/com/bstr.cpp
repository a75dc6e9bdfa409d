/*
 * Allocates, frees and measures BSTR strings: each string is one storage block holding a 4-byte
 * byte count, the text and two zero bytes, and the BSTR points just past the count. Freeing and
 * the length queries step back 4 bytes to find the block and count.
 */
#include <cstring>
#include <limits>

#include "platform/com/oleauto.h"
#include "platform/com/value_storage.h"

namespace {

// The byte length sits in the 4 bytes before the text.
BSTR AllocBytes(const void* data, UINT bytes) {
  // Room for the prefix, the text and a 2-byte terminator, without wrapping.
  if (bytes > std::numeric_limits<UINT>::max() - 8) return nullptr;
  // Six extra bytes hold the 4-byte count and the 2-byte terminator; 10 text bytes take a 16-byte
  // block.
  char* block = static_cast<char*>(orvcom::AllocValueStorage(size_t(bytes) + 6));
  if (!block) return nullptr;
  uint32_t length = bytes;
  std::memcpy(block, &length, 4);
  if (data)
    std::memcpy(block + 4, data, bytes);
  else
    std::memset(block + 4, 0, bytes);
  block[4 + bytes] = 0;
  block[5 + bytes] = 0;
  return reinterpret_cast<BSTR>(block + 4);
}

}  // namespace

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  // Keeps the byte count from wrapping, so it also passes the AllocBytes limit.
  if (length > std::numeric_limits<UINT>::max() / 2 - 8) return nullptr;
  return AllocBytes(text, length * UINT(sizeof(OLECHAR)));
}

BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  return SysAllocStringLen(text, UINT(orvcom::OleStrLen(text)));
}

BSTR SysAllocStringByteLen(LPCSTR bytes, UINT length) { return AllocBytes(bytes, length); }

void SysFreeString(BSTR text) {
  if (text) orvcom::FreeValueStorage(reinterpret_cast<char*>(text) - 4);
}

UINT SysStringByteLen(BSTR text) {
  if (!text) return 0;
  uint32_t length;
  std::memcpy(&length, reinterpret_cast<char*>(text) - 4, 4);
  return length;
}

UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / UINT(sizeof(OLECHAR)); }
