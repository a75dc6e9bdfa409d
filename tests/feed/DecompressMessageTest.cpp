/*
 * Tests DecompressMessage, which takes the bytes of a one-entry ZIP reply and returns a
 * CMessageBuffer that tests false when no message came out of it. ZipBuilder writes stored or
 * raw-deflated archives in memory, and Message makes patterned content for them. Each test builds
 * replies with these two, calls DecompressMessage under a LogCapture, and checks both the buffer
 * and the log lines. The cases are intact entries, damaged archives, entries that would unpack
 * past kMaxReplyBytes or end before their declared size, and replies with no bytes.
 */
#include "feed/DecompressMessage.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "feed/ReplyLimit.h"

namespace {

// Writes a one-entry archive the way the services wrap a reply.
class ZipBuilder {
 public:
  std::vector<uint8_t> Build(const std::string& name, const std::vector<uint8_t>& content, bool compress,
                             uint32_t crcAdjust = 0) {
    // A stored entry carries the content as it is; only a compressed entry replaces these bytes
    // with the deflate output.
    std::vector<uint8_t> packed = content;
    if (compress) {
      z_stream z{};
      // A negative window size gives raw deflate with no zlib header or trailer, which is the form
      // a ZIP entry of method 8 holds.
      deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
      // deflateBound plus slack leaves room for the whole stream, so the single Z_FINISH call
      // below finishes it and total_out is its full length.
      packed.resize(deflateBound(&z, static_cast<uLong>(content.size())) + 16);
      z.next_in = const_cast<Bytef*>(content.data());
      z.avail_in = static_cast<uInt>(content.size());
      z.next_out = packed.data();
      z.avail_out = static_cast<uInt>(packed.size());
      ::deflate(&z, Z_FINISH);
      packed.resize(z.total_out);
      deflateEnd(&z);
    }
    // The CRC is always taken over the uncompressed content. A nonzero crcAdjust makes the
    // recorded CRC disagree with the content; the damaged-reply test uses 1.
    const uint32_t crc = static_cast<uint32_t>(crc32(0, content.data(), static_cast<uInt>(content.size()))) + crcAdjust;
    const uint16_t method = compress ? 8 : 0;
    std::vector<uint8_t> out;
    auto u16 = [&](uint16_t v) { out.push_back(v & 0xFF), out.push_back(v >> 8); };
    auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
    // Local file header: signature, version needed 20, no flags, the method, zero time and date,
    // then CRC, packed size, plain size, name length and no extra field, all little-endian.
    u32(0x04034b50);
    u16(20), u16(0), u16(method), u16(0), u16(0);
    u32(crc), u32(static_cast<uint32_t>(packed.size())), u32(static_cast<uint32_t>(content.size()));
    u16(static_cast<uint16_t>(name.size())), u16(0);
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), packed.begin(), packed.end());
    // The offset of the central directory, which the end record at the bottom points back to.
    const uint32_t central = static_cast<uint32_t>(out.size());
    u32(0x02014b50);
    u16(20), u16(20), u16(0), u16(method), u16(0), u16(0);
    u32(crc), u32(static_cast<uint32_t>(packed.size())), u32(static_cast<uint32_t>(content.size()));
    u16(static_cast<uint16_t>(name.size())), u16(0), u16(0), u16(0), u16(0);
    // External attributes: 0x10 is the MS-DOS directory bit, set only for a name ending in '/'.
    // The last field is the local header's offset, always 0 for the single entry.
    u32(name.back() == '/' ? 0x10 : 0), u32(0);
    out.insert(out.end(), name.begin(), name.end());
    const uint32_t centralSize = static_cast<uint32_t>(out.size()) - central;
    u32(0x06054b50);
    // End of central directory: disk 0, one entry on this disk and one in all, then the
    // directory's size and offset and no comment.
    u16(0), u16(0), u16(1), u16(1);
    u32(centralSize), u32(central), u16(0);
    return out;
  }
};

// Byte i is the low 8 bits of i*7 + i/256; for example i = 300 gives 2100 + 1 = 2101, stored as
// 53.
std::vector<uint8_t> Message(size_t n) {
  std::vector<uint8_t> m(n);
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  return m;
}

TEST(DecompressMessageTest, StoredAndDeflatedEntriesGiveTheMessageAndItsLength) {
  for (bool compress : {false, true}) {
    for (size_t n : {size_t{1}, size_t{14}, size_t{5000}, size_t{200000}}) {
      const std::vector<uint8_t> message = Message(n);
      const std::vector<uint8_t> zip = ZipBuilder().Build("msg", message, compress);
      LogCapture log;
      CMessageBuffer out = DecompressMessage(zip.data(), zip.size());
      ASSERT_TRUE(out) << compress << " " << n;
      ASSERT_EQ(out.size(), n);
      EXPECT_EQ(std::vector<uint8_t>(out.data(), out.data() + out.size()), message);
      // A successful unpack logs the message length.
      EXPECT_TRUE(log.Contains("Decompressed message size " + std::to_string(n)));
    }
  }
}

TEST(DecompressMessageTest, DamagedRepliesGiveNoMessageWithTheirErrorLine) {
  const std::vector<uint8_t> good = ZipBuilder().Build("msg", Message(3000), true);
  // Cutting the archive in half drops the central directory and the end record.
  std::vector<uint8_t> truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  std::vector<uint8_t> corruptData = good;
  // The local header and the name "msg" take 33 bytes, so bytes 40 to 119 all lie inside the
  // deflate stream.
  for (size_t i = 40; i < 120; ++i) corruptData[i] ^= 0x5A;
  const std::vector<uint8_t> badCrc = ZipBuilder().Build("msg", Message(100), false, 1);
  const std::vector<uint8_t> notZip = Message(500);
  const std::vector<uint8_t>* replies[] = {&truncated, &corruptData, &badCrc, &notZip};
  for (const std::vector<uint8_t>* reply : replies) {
    LogCapture log;
    CMessageBuffer out = DecompressMessage(reply->data(), reply->size());
    EXPECT_FALSE(out);
    EXPECT_EQ(out.size(), 0u);
    EXPECT_TRUE(log.Contains("Unzip error ")) << reply->size();
  }
}

TEST(DecompressMessageTest, AReplyThatWouldUnpackPastTheLargestReplyIsRefusedInOneLine) {
  // Zeros deflate about a thousand to one: a small reply, a large output.
  const std::vector<uint8_t> bomb = ZipBuilder().Build("msg", std::vector<uint8_t>(kMaxReplyBytes + 1), true);
  // The reply itself must stay small, so that only its unpacked size can trip the limit.
  ASSERT_LT(bomb.size(), 100000u);
  // An entry that declares far more than its stream holds.
  std::vector<uint8_t> liar = ZipBuilder().Build("msg", Message(1000), true);
  const uint32_t declared = 0x7FFFFFFF;
  // Offset 22 is the plain size in the local header. The central header's plain size sits 24 bytes
  // into it, and that header begins 22 + 46 + 3 bytes before the end: the end record, the fixed
  // central header and the name.
  for (size_t at : {size_t{22}, liar.size() - 22 - 46 - 3 + 24}) std::memcpy(&liar[at], &declared, 4);
  const std::vector<uint8_t>* const replies[] = {&bomb, &liar};
  for (const std::vector<uint8_t>* reply : replies) {
    LogCapture log;
    EXPECT_FALSE(DecompressMessage(reply->data(), reply->size()));
    // One refusal gives exactly one error line.
    EXPECT_EQ(log.Count("Unzip error"), 1u);
    EXPECT_TRUE(log.Contains("a reply of " + std::to_string(reply->size()) + " bytes would unpack to ")) << reply->size();
  }
  // The largest reply still unpacks.
  const std::vector<uint8_t> largest = ZipBuilder().Build("msg", std::vector<uint8_t>(kMaxReplyBytes), true);
  CMessageBuffer out = DecompressMessage(largest.data(), largest.size());
  ASSERT_TRUE(out);
  EXPECT_EQ(out.size(), kMaxReplyBytes);
}

TEST(DecompressMessageTest, AnEntryThatEndsBeforeItsDeclaredSizeIsRefusedWithALineSayingSo) {
  // Declared sizes below the largest reply, so that only the entry's own
  // bytes can tell: a stored entry holds no more than it carries, and a
  // deflated stream that ends early holds no more than it unpacks to.
  struct Case {
    bool compress;
    uint32_t declared;
  } cases[] = {{false, 500000}, {false, 1001}, {true, 500000}};
  for (const Case& c : cases) {
    std::vector<uint8_t> reply = ZipBuilder().Build("msg", Message(1000), c.compress);
    // Only the plain size is rewritten; the packed size still says 1000. The message therefore
    // reports the 1000 bytes that actually came out.
    for (size_t at : {size_t{22}, reply.size() - 22 - 46 - 3 + 24}) std::memcpy(&reply[at], &c.declared, 4);
    LogCapture log;
    EXPECT_FALSE(DecompressMessage(reply.data(), reply.size()));
    EXPECT_EQ(log.Count("Unzip error"), 1u) << c.compress << " " << c.declared;
    EXPECT_TRUE(log.Contains("the entry of a reply of " + std::to_string(reply.size()) + " bytes declares " +
                             std::to_string(c.declared) + " bytes, but only 1000 came out of it; refused"))
        << c.compress << " " << c.declared;
  }
}

TEST(DecompressMessageTest, NoBytesIsNoMessageWithoutAnErrorLine) {
  const std::vector<uint8_t> empty = ZipBuilder().Build("msg", {}, false);
  // The trailing '/' makes ZipBuilder mark this entry as a directory.
  const std::vector<uint8_t> folder = ZipBuilder().Build("dir/", {}, false);
  for (const std::vector<uint8_t>* reply : {&empty, &folder}) {
    LogCapture log;
    EXPECT_FALSE(DecompressMessage(reply->data(), reply->size()));
    EXPECT_FALSE(log.Contains("Unzip")) << "not an error";
    // An empty entry is no message, yet it is not an error: only the size line is logged.
    EXPECT_TRUE(log.Contains("Decompressed message size 0"));
  }
  LogCapture log;
  EXPECT_FALSE(DecompressMessage(nullptr, 10));
  // A null pointer logs nothing at all, not even a size line.
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
