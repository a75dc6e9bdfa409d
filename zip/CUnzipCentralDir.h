// The archive's end record and central directory: the list of entries,
// sorted by where their data lies, and the entry being read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zip/CUnzipFileHeader.h"

class CUnzipStorage;

class CUnzipCentralDir {
 public:
  // The end of central directory record as read.
  struct CInfo {
    uint64_t m_uEndOffset = 0;  // of the record itself, in the file
    uint16_t m_uThisDisk = 0;
    uint16_t m_uDiskWithCD = 0;
    uint16_t m_uDiskEntriesNo = 0;
    uint16_t m_uEntriesNumber = 0;
    uint32_t m_uSize = 0;
    uint32_t m_uOffset = 0;
    std::string m_pszComment;
  };

  // The farthest an end record can lie from the end of the file: the
  // record's 22 bytes and the longest comment.
  static constexpr uint64_t kEndRecordSearchLimit = 0xFFFF + 22;

  explicit CUnzipCentralDir(CUnzipStorage& storage) : m_storage(storage) {}

  // Finds the end record and reads the directory. Throws on damage.
  void Read();
  void Clear();

  uint16_t GetCount() const { return m_uCount; }
  CUnzipFileHeader& operator[](uint16_t uIndex) { return m_pHeaders[uIndex]; }
  const CUnzipFileHeader& operator[](uint16_t uIndex) const { return m_pHeaders[uIndex]; }

  // Positions the storage at the entry's data after checking its local
  // header. Throws "damaged" when the local header does not fit.
  void OpenFile(uint16_t uIndex);
  void CloseFile() { m_pOpenedFile = nullptr; }

  CInfo m_info;
  CUnzipFileHeader* m_pOpenedFile = nullptr;

 private:
  void ReadHeaders();

  // The fixed part of a directory record; names and fields come on top.
  static constexpr uint32_t kCentralRecordSize = 46;

  CUnzipStorage& m_storage;
  // A reply mostly holds one entry, read into m_one; only an archive of
  // more makes a list, by value: made once and never grown after.
  CUnzipFileHeader m_one;
  std::vector<CUnzipFileHeader> m_headers;
  // The entries read, m_one or the list's.
  CUnzipFileHeader* m_pHeaders = nullptr;
  uint16_t m_uCount = 0;
};
