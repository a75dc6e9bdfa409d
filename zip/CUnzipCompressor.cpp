#include "zip/CUnzipCompressor.h"

#include "zip/CUnzipFileHeader.h"

void CUnzipCompressor::InitDecompression(CUnzipFileHeader& header) {
  m_pFile = &header;
  // A traditionally encrypted entry would carry a 12-byte prefix here; such
  // entries are refused before reading starts.
  m_uComprLeft = header.m_uComprSize;
  m_uUncomprLeft = header.m_uUncomprSize;
  m_uCrc32 = 0;
}
