#include "zip/CUnzipStorage.h"

#include <cstring>
#include <vector>

#include "zip/CUnzipException.h"

namespace {
constexpr uint32_t kSearchChunk = 32768;
}

void CUnzipStorage::Open(CUnzipAbstractFile& af) {
  m_pFile = &af;
  m_uCurrentVolume = 0;
  m_uBytesBeforeZip = 0;
  m_pView = nullptr;
  m_uViewLength = m_uViewPos = 0;
  af.SeekToBegin();
  const uint64_t length = af.GetLength();
  if (length <= UINT32_MAX) {
    m_pView = af.ReadInPlace(static_cast<uint32_t>(length));
    if (m_pView) m_uViewLength = length;
  }
}

void CUnzipStorage::Close() {
  m_pFile = nullptr;
  m_uCurrentVolume = kClosedVolume;
  m_uBytesBeforeZip = 0;
  m_pView = nullptr;
  m_uViewLength = m_uViewPos = 0;
}

void CUnzipStorage::ThrowError(int iCause) const {
  throw CUnzipException(iCause, m_pFile ? m_pFile->GetFilePath() : std::string());
}

void CUnzipStorage::Read(void* pBuf, uint32_t nSize) {
  if (nSize == 0) return;
  if (m_pView) {
    const unsigned char* p = ReadInPlace(nSize);
    if (!p) ThrowError(CUnzipException::badZipFile);
    std::memcpy(pBuf, p, nSize);
    return;
  }
  if (m_pFile->Read(pBuf, nSize) != nSize) ThrowError(CUnzipException::badZipFile);
}

void CUnzipStorage::SeekFile(uint64_t uPos) {
  if (uPos > GetLength() || uPos > static_cast<uint64_t>(INT64_MAX)) ThrowError(CUnzipException::badZipFile);
  m_pFile->Seek(static_cast<int64_t>(uPos), CUnzipAbstractFile::begin);
}

void CUnzipStorage::SkipInFile(uint32_t nSize) {
  // The bytes must still be there, or the record is cut short.
  SeekAbsolute(GetPosition() + nSize);
}

uint64_t CUnzipStorage::LocateSignature(const unsigned char* pSignature, uint64_t uEnd, uint64_t uLimit) {
  const uint64_t depth = uEnd < uLimit ? uEnd : uLimit;
  if (depth < 4) return kNotFound;
  // A reply in memory lends the whole window, which is searched where it
  // lies for the last place the signature starts.
  SeekAbsolute(uEnd - depth);
  if (const unsigned char* bytes = ReadInPlace(static_cast<uint32_t>(depth))) {
    size_t n = static_cast<size_t>(depth) - 3;  // the places a signature may start
    while (n > 0) {
      const void* first = memrchr(bytes, pSignature[0], n);
      if (!first) break;
      const size_t i = static_cast<size_t>(static_cast<const unsigned char*>(first) - bytes);
      if (std::memcmp(bytes + i + 1, pSignature + 1, 3) == 0) return uEnd - depth + i;
      n = i;
    }
    return kNotFound;
  }
  return LocateInChunks(pSignature, uEnd, depth);
}

uint64_t CUnzipStorage::LocateInChunks(const unsigned char* pSignature, uint64_t uEnd, uint64_t depth) {
  std::vector<unsigned char> chunk;
  // Index into the signature of the byte to match next, from its last byte
  // down; a partial match carries over into the earlier chunk.
  int want = 3;
  uint64_t done = 0;
  while (done < depth) {
    const uint32_t size = static_cast<uint32_t>(depth - done < kSearchChunk ? depth - done : kSearchChunk);
    const uint64_t start = uEnd - done - size;
    SeekAbsolute(start);
    if (chunk.empty()) chunk.resize(depth < kSearchChunk ? static_cast<size_t>(depth) : kSearchChunk);
    Read(chunk.data(), size);
    const unsigned char* bytes = chunk.data();
    for (uint32_t i = size; i-- > 0;) {
      if (bytes[i] != pSignature[want]) {
        if (want == 3) continue;
        want = 3;
        if (bytes[i] != pSignature[want]) continue;
      }
      if (want == 0) return start + i;
      --want;
    }
    done += size;
  }
  return kNotFound;
}
