// The file an archive is read from, and where the archive starts in it.
#pragma once

#include <cstdint>

#include "zip/CUnzipAbstractFile.h"

class CUnzipStorage {
 public:
  static constexpr uint16_t kClosedVolume = 0xFFFF;
  static constexpr uint64_t kNotFound = ~uint64_t(0);

  void Open(CUnzipAbstractFile& af);
  void Close();
  bool IsClosed() const { return m_uCurrentVolume == kClosedVolume; }

  CUnzipAbstractFile& File() const { return *m_pFile; }
  uint64_t GetLength() const { return m_pView ? m_uViewLength : m_pFile->GetLength(); }
  uint64_t GetPosition() const { return m_pView ? m_uViewPos : m_pFile->GetPosition(); }

  // Reads exactly nSize bytes or throws "damaged".
  void Read(void* pBuf, uint32_t nSize);
  // The next nSize bytes where the file holds them, the position moved past
  // them; null, nothing read, when the file cannot lend them (then Read).
  const unsigned char* ReadInPlace(uint32_t nSize) {
    if (!m_pView) return m_pFile->ReadInPlace(nSize);
    if (nSize > m_uViewLength - m_uViewPos) return nullptr;
    const unsigned char* p = m_pView + m_uViewPos;
    m_uViewPos += nSize;
    return p;
  }
  // A fixed-size record of nSize bytes: where the file holds it, or else
  // read into pBuf, which must have room for it. Throws "damaged" as Read.
  const unsigned char* ReadRecord(unsigned char* pBuf, uint32_t nSize) {
    if (const unsigned char* p = ReadInPlace(nSize)) return p;
    Read(pBuf, nSize);
    return pBuf;
  }
  // Moves past nSize bytes that must all be in the file; throws "damaged"
  // when fewer are left, as reading them would.
  void Skip(uint32_t nSize) {
    if (nSize != 0 && !ReadInPlace(nSize)) SkipInFile(nSize);
  }
  // Seeks to an absolute file offset that must lie within the file; one
  // beyond it is damage, and must not grow a growable file.
  void SeekAbsolute(uint64_t uPos) {
    if (m_pView && uPos <= m_uViewLength) {
      m_uViewPos = uPos;
      return;
    }
    SeekFile(uPos);
  }
  // Seeks to an offset recorded in the archive, which counts from the start
  // of the archive data rather than of the file.
  void SeekInArchive(uint64_t uPos) { SeekAbsolute(m_uBytesBeforeZip + uPos); }

  // Searches backwards from uEnd over at most uLimit bytes for a 4-byte
  // signature; returns the offset of its first byte or kNotFound.
  uint64_t LocateSignature(const unsigned char* pSignature, uint64_t uEnd, uint64_t uLimit);

  [[noreturn]] void ThrowError(int iCause) const;

  uint64_t m_uBytesBeforeZip = 0;
  uint16_t m_uCurrentVolume = kClosedVolume;

 private:
  // SeekAbsolute where the file is not lent, or the offset lies beyond it.
  void SeekFile(uint64_t uPos);
  // Skip where the bytes are not lent.
  void SkipInFile(uint32_t nSize);
  // LocateSignature where the window is not lent: read a chunk at a time,
  // apart so that a search in a lent reply does not pay for its frame.
  uint64_t LocateInChunks(const unsigned char* pSignature, uint64_t uEnd, uint64_t depth);

  CUnzipAbstractFile* m_pFile = nullptr;
  // A file that lends the whole of itself (a reply in memory) is read here,
  // by offset: a reply of one small entry is a few records, and a call into
  // the file for each seek and each record cost about as much as they do.
  // The file's own position is then left where lending moved it.
  const unsigned char* m_pView = nullptr;
  uint64_t m_uViewLength = 0;
  uint64_t m_uViewPos = 0;
};
