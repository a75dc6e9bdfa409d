// What codecs backed by a C library share: the compressed-input buffer and
// allocation functions that remember every block they hand out, so that
// whatever the library still holds when reading ends can be freed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zip/CUnzipCompressor.h"

namespace UnzipCodec {

class CBaseCodecCompressor : public CUnzipCompressor {
 public:
  static constexpr uint32_t kBufferSize = 131072;

  explicit CBaseCodecCompressor(CUnzipStorage& storage) : CUnzipCompressor(storage) {}
  ~CBaseCodecCompressor() override;

  void InitDecompression(CUnzipFileHeader& header) override;

 protected:
  // The next run of compressed input and its size (0 when none is left):
  // all that is left, read where the file holds it, or else up to a
  // buffer's worth copied into the buffer. A short read throws "damaged".
  uint32_t FillBuffer(const unsigned char*& pInput);
  // Frees the input buffer and every block still recorded.
  void ReleaseAll();

  static void* Alloc(void* opaque, unsigned int items, unsigned int size);
  static void Free(void* opaque, void* address);

  unsigned char* m_pBuffer = nullptr;
  uint32_t m_uBufferSize = kBufferSize;

 private:
  // The blocks the library holds, recorded in place so that recording them
  // allocates nothing. Inflate takes two at most (its state and, for a
  // stream that does not end within one call, its window); a library that
  // asked for more than there is room for would be refused memory.
  static constexpr size_t kMaxBlocks = 4;
  void* m_blocks[kMaxBlocks];  // the first m_nBlocks are held
  size_t m_nBlocks = 0;
};

}  // namespace UnzipCodec
