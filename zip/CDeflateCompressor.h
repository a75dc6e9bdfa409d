// Stored (0) and deflated (8) entries; deflate is zlib's raw inflate.
#pragma once

#include <zlib.h>

#include "zip/CBaseCodecCompressor.h"

namespace UnzipCodec {

class CDeflateCompressor : public CBaseCodecCompressor {
 public:
  explicit CDeflateCompressor(CUnzipStorage& storage);
  ~CDeflateCompressor() override;

  void InitDecompression(CUnzipFileHeader& header) override;
  uint32_t Decompress(void* pBuffer, uint32_t uSize) override;
  void FinishDecompression(bool bAfterException) override;

 private:
  uint32_t CopyStored(unsigned char* pOut, uint32_t uWanted);
  // Decompress for a deflated entry, apart so that a stored one does not
  // pay for setting up its frame.
  uint32_t Inflate(unsigned char* out, uint32_t wanted, uint32_t uSize);
  void EndStream();
  [[noreturn]] void ThrowZlib(int iErr);

  // Set up afresh at the start of each deflated entry; a stored one never
  // touches it.
  z_stream m_stream;
  // A stored entry's bytes not yet copied out of the last run of input.
  const unsigned char* m_pStored = nullptr;
  uint32_t m_uStoredLeft = 0;
  // Between the start of an entry and its finish.
  bool m_bActive = false;
  bool m_bStreamOpen = false;
  bool m_bDecompressionDone = false;
  bool m_bDummyOffered = false;
  unsigned char m_dummy = 0;
};

}  // namespace UnzipCodec
