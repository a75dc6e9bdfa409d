#include "zip/CUnzipAbstractFile.h"

#include "zip/CUnzipException.h"

void CUnzipAbstractFile::Reserve(uint64_t nEnd) {
  const uint64_t pos = GetPosition();
  try {
    Seek(static_cast<int64_t>(nEnd), begin);
  } catch (const CUnzipException&) {
    // Left to the write that needs the room.
  }
  Seek(static_cast<int64_t>(pos), begin);
}
