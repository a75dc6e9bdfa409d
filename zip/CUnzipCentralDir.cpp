#include "zip/CUnzipCentralDir.h"

#include <algorithm>

#include "zip/CUnzipException.h"
#include "zip/CUnzipStorage.h"

namespace {

const unsigned char kEndSignature[4] = {0x50, 0x4B, 0x05, 0x06};
const unsigned char kZip64LocatorSignature[4] = {0x50, 0x4B, 0x06, 0x07};

uint16_t U16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

void CUnzipCentralDir::Clear() {
  m_pOpenedFile = nullptr;
  m_pHeaders = nullptr;
  m_uCount = 0;
  m_headers.clear();
  // Field by field: assigning a fresh record would build and move a string
  // for every archive, which a small reply notices.
  m_info.m_uEndOffset = 0;
  m_info.m_uThisDisk = m_info.m_uDiskWithCD = m_info.m_uDiskEntriesNo = m_info.m_uEntriesNumber = 0;
  m_info.m_uSize = m_info.m_uOffset = 0;
  m_info.m_pszComment.clear();
}

void CUnzipCentralDir::Read() {
  Clear();
  const uint64_t endPos = m_storage.LocateSignature(kEndSignature, m_storage.GetLength(), kEndRecordSearchLimit);
  if (endPos == CUnzipStorage::kNotFound) m_storage.ThrowError(CUnzipException::cdirNotFound);
  m_info.m_uEndOffset = endPos;

  unsigned char record[18];
  m_storage.SeekAbsolute(endPos + 4);
  const unsigned char* buf = m_storage.ReadRecord(record, sizeof(record));
  m_info.m_uThisDisk = U16(buf);
  m_info.m_uDiskWithCD = U16(buf + 2);
  m_info.m_uDiskEntriesNo = U16(buf + 4);
  m_info.m_uEntriesNumber = U16(buf + 6);
  m_info.m_uSize = U32(buf + 8);
  m_info.m_uOffset = U32(buf + 12);
  const uint16_t commentLen = U16(buf + 16);
  if (commentLen) {
    m_info.m_pszComment.assign(commentLen, '\0');
    m_storage.Read(&m_info.m_pszComment[0], commentLen);
  }

  if (m_info.m_uThisDisk == 0xFFFF || m_info.m_uDiskWithCD == 0xFFFF || m_info.m_uDiskEntriesNo == 0xFFFF ||
      m_info.m_uEntriesNumber == 0xFFFF || m_info.m_uSize == 0xFFFFFFFF || m_info.m_uOffset == 0xFFFFFFFF) {
    if (m_storage.LocateSignature(kZip64LocatorSignature, endPos, endPos) != CUnzipStorage::kNotFound)
      m_storage.ThrowError(CUnzipException::noZip64);
  }

  // Archives split over several volumes cannot be read from one buffer.
  if (m_info.m_uThisDisk != 0 || m_info.m_uDiskWithCD != 0) m_storage.ThrowError(CUnzipException::badZipFile);

  // In 64 bits, so an offset and size that wrap a u32 cannot pass.
  const uint64_t dirEnd = static_cast<uint64_t>(m_info.m_uOffset) + m_info.m_uSize;
  if (endPos < dirEnd) m_storage.ThrowError(CUnzipException::badZipFile);
  // Offsets inside the archive count from its own start, which lies this
  // far into the file when something precedes it.
  m_storage.m_uBytesBeforeZip = endPos - dirEnd;

  if ((m_info.m_uSize == 0) != (m_info.m_uEntriesNumber == 0)) m_storage.ThrowError(CUnzipException::badZipFile);

  if (m_info.m_uSize != 0) ReadHeaders();
}

void CUnzipCentralDir::ReadHeaders() {
  m_storage.SeekInArchive(m_info.m_uOffset);
  if (m_info.m_uEntriesNumber == 1) {
    if (!m_one.ReadCentral(m_storage)) m_storage.ThrowError(CUnzipException::badZipFile);
    m_pHeaders = &m_one;
    m_uCount = 1;
    return;
  }
  // No more room than the directory's size can hold records for, so that
  // a count in a damaged end record makes no large list.
  m_headers.reserve(std::min<uint32_t>(m_info.m_uEntriesNumber, m_info.m_uSize / kCentralRecordSize));
  for (uint32_t i = 0; i < m_info.m_uEntriesNumber; ++i) {
    m_headers.emplace_back();
    if (!m_headers.back().ReadCentral(m_storage)) m_storage.ThrowError(CUnzipException::badZipFile);
  }
  auto less = [](const CUnzipFileHeader& a, const CUnzipFileHeader& b) {
    if (a.m_uDiskStart != b.m_uDiskStart) return a.m_uDiskStart < b.m_uDiskStart;
    return a.m_uOffset < b.m_uOffset;
  };
  // Archives mostly list their entries in the order they lie already.
  if (!std::is_sorted(m_headers.begin(), m_headers.end(), less))
    std::stable_sort(m_headers.begin(), m_headers.end(), less);
  for (size_t i = 1; i < m_headers.size(); ++i) {
    if (m_headers[i - 1].m_uDiskStart == m_headers[i].m_uDiskStart &&
        m_headers[i - 1].m_uOffset == m_headers[i].m_uOffset)
      m_storage.ThrowError(CUnzipException::badZipFile);
  }
  m_pHeaders = m_headers.data();
  m_uCount = static_cast<uint16_t>(m_headers.size());
}

void CUnzipCentralDir::OpenFile(uint16_t uIndex) {
  CUnzipFileHeader& header = m_pHeaders[uIndex];
  // Every entry of a single-volume archive starts on disk 0.
  if (header.m_uDiskStart != 0) m_storage.ThrowError(CUnzipException::badZipFile);
  m_storage.SeekInArchive(header.m_uOffset);
  if (!header.CheckLocal(m_storage)) m_storage.ThrowError(CUnzipException::badZipFile);
  m_pOpenedFile = &header;
}
