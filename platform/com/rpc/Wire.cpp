/*
 * Implements the frame format. Writer builds one outgoing frame in a byte buffer that starts with
 * a header slot, and it can hold lent runs that stay in the caller's memory. Reader pulls checked
 * little-endian values out of one body, and FrameDecoder cuts an incoming byte stream into headers
 * and bodies. Large bodies get buffers of their own, taken from and given back to a small
 * mutex-guarded pool that all threads share. Each thread also keeps one spare Writer buffer: the
 * constructor takes it and the destructor hands it back. Once Fail has run, Commit, Feed and Next
 * do nothing more.
 */
#include "platform/com/rpc/Wire.h"

#include <algorithm>
#include <vector>

#include "platform/win/sync.h"

namespace orvrpc {

namespace {
// This length marks a null UTF-16 string, so Reader::Str16 can tell null apart from an empty
// string of length 0.
constexpr uint32_t kNullString = 0xFFFFFFFFu;

// What one read asks for when no large body is being filled.
constexpr size_t kReadChunk = 64u << 10;

// A buffer kept for reuse is at most this large, so that one huge message
// does not hold its memory for the life of the process or thread.
constexpr size_t kKeepBytes = 4u << 20;
// Once this many spares are held, GiveBodyBuffer keeps a new buffer only by swapping out a smaller
// one.
constexpr size_t kSpareBodies = 4;

struct BodyBuffers {
  orv::Mutex mu;
  std::vector<std::string> spare ORV_GUARDED_BY(mu);
};

BodyBuffers& Bodies() {
  // Never destroyed: connections may still read while static destructors run.
  static BodyBuffers* b = new BodyBuffers();
  return *b;
}

// The thread's spare frame buffer for Writer.
thread_local std::string t_writerSpare;
}  // namespace

std::string TakeBodyBuffer(size_t size) {
  std::string buf;
  {
    BodyBuffers& b = Bodies();
    orv::MutexLock lock(b.mu);
    // The smallest spare that holds `size`, else the largest (grown below).
    size_t best = b.spare.size();
    // The first spare replaces the sentinel value spare.size() as best. Example: with spares of
    // 40K, 100K and 200K capacity, a size of 90K picks 100K, the smallest that fits, and a size of
    // 300K picks 200K, the largest that does not.
    for (size_t i = 0; i < b.spare.size(); ++i) {
      if (best == b.spare.size()) {
        best = i;
        continue;
      }
      size_t cap = b.spare[i].capacity(), bestCap = b.spare[best].capacity();
      // A fitting candidate beats a best that does not fit, or a larger fitting best. A
      // non-fitting candidate beats only a smaller non-fitting best.
      if (cap >= size ? (bestCap < size || cap < bestCap) : (bestCap < size && cap > bestCap)) best = i;
    }
    // With no spares, buf stays empty and the resize below allocates fresh memory.
    if (best < b.spare.size()) {
      buf.swap(b.spare[best]);
      b.spare.erase(b.spare.begin() + long(best));
    }
  }
  // A spare keeps the size it had, so that only bytes past it are cleared.
  buf.resize(size);
  return buf;
}

void GiveBodyBuffer(std::string&& buf) {
  // Only capacities from kLargeBody to kKeepBytes are pooled. Any other buffer stays in the
  // caller's string and is freed along with it.
  if (buf.capacity() < kLargeBody || buf.capacity() > kKeepBytes) return;
  std::string keep(std::move(buf));
  buf.clear();
  BodyBuffers& b = Bodies();
  orv::MutexLock lock(b.mu);
  if (b.spare.size() < kSpareBodies) {
    b.spare.push_back(std::move(keep));
    return;
  }
  // Full: keep the larger ones.
  auto smallest = std::min_element(b.spare.begin(), b.spare.end(), [](const std::string& x, const std::string& y) {
    return x.capacity() < y.capacity();
  });
  // The smaller buffer ends up in keep. keep was declared before the lock guard, so it is
  // destroyed after the guard, and the memory is freed outside the mutex.
  if (smallest->capacity() < keep.capacity()) smallest->swap(keep);
}

Writer::Writer() {
  // The thread spare is left empty, so a second Writer alive on the same thread starts from fresh
  // memory.
  buf_.swap(t_writerSpare);
  buf_.assign(kFrameHeaderSize, '\0');
}

Writer::~Writer() {
  // Runs still held are released here, so each lender's release runs even when the frame was never
  // finished.
  ReleaseLent(0);
  // The larger of the two stays as the thread's spare.
  if (buf_.capacity() <= kKeepBytes && buf_.capacity() > t_writerSpare.capacity()) {
    buf_.clear();
    t_writerSpare.swap(buf_);
  }
}

// Larger runs record at as buf_.size(), which counts the header and the buffer bytes written
// before the run. Pieces uses it to put each run in place.
void Writer::Lend(const void* p, size_t n, LendRelease release, const void* arg) {
  if (n < kLendFrom) {
    Bytes(p, n);
    if (release) release(arg);
    return;
  }
  try {
    lent_.push_back({buf_.size(), p, n, release, arg});
  } catch (...) {
    if (release) release(arg);
    throw;
  }
  lentBytes_ += n;
}

void Writer::ReleaseLent(size_t from) {
  for (size_t i = from; i < lent_.size(); ++i) {
    // Keeps BodySize equal to buffer bytes plus the lent bytes that remain.
    lentBytes_ -= lent_[i].n;
    if (lent_[i].release) lent_[i].release(lent_[i].arg);
  }
  lent_.resize(from);
}

// Each run's start in the whole frame is its at plus the lengths of earlier runs. Example: header
// 16 and a 40000-byte run at 20. Body offset 10 is frame byte 26, inside the run, so it throws.
// Body offset 40010 is frame byte 40026 and maps to buffer byte 26.
size_t Writer::BufferOffset(size_t bodyOffset) const {
  const size_t at = kFrameHeaderSize + bodyOffset;
  size_t lentBefore = 0;
  for (const LentRun& l : lent_) {
    const size_t start = l.at + lentBefore;
    if (at < start) break;
    if (at < start + l.n) throw std::logic_error("frame patch inside a lent run");
    lentBefore += l.n;
  }
  return at - lentBefore;
}

void Writer::Truncate(size_t bodySize) {
  const size_t total = kFrameHeaderSize + bodySize;
  // Runs that start at or past the cut go; one across it is shortened.
  while (!lent_.empty()) {
    LentRun& l = lent_.back();
    // For the last run, lentBytes_ minus its length counts the lent bytes before it, so this is
    // its start in the frame. Runs wholly past the cut are released from the back, and the first
    // earlier one is shortened if it crosses the cut.
    const size_t start = l.at + lentBytes_ - l.n;
    if (start >= total) {
      ReleaseLent(lent_.size() - 1);
      continue;
    }
    if (start + l.n > total) {
      lentBytes_ -= start + l.n - total;
      l.n = total - start;
    }
    break;
  }
  buf_.resize(total - lentBytes_);
}

void Writer::Str16(const char16_t* s, uint32_t units, bool null) {
  if (null) {
    U32(kNullString);
    return;
  }
  U32(units);
  if (units) Raw(s, size_t(units) * sizeof(char16_t));
}

void Writer::Str8(const std::string& s) {
  U32(static_cast<uint32_t>(s.size()));
  Raw(s.data(), s.size());
}

// Header layout: magic at 0, version at 4, kind at 5, two zero bytes at 6 and 7 that the decoder
// insists on, call id at 8, and body length (lent bytes included) at 12.
void Writer::Seal(FrameKind kind, uint32_t callId) {
  uint32_t magic = kFrameMagic;
  uint32_t length = static_cast<uint32_t>(BodySize());
  char* h = &buf_[0];
  std::memcpy(h, &magic, 4);
  h[4] = static_cast<char>(kWireVersion);
  h[5] = static_cast<char>(kind);
  h[6] = 0;
  h[7] = 0;
  std::memcpy(h + 8, &callId, 4);
  std::memcpy(h + 12, &length, 4);
}

std::string& Writer::Finish(FrameKind kind, uint32_t callId) {
  Seal(kind, callId);
  // The runs are released once their bytes have been copied into whole. The returned reference is
  // valid only while this Writer lives.
  if (!lent_.empty()) {
    std::string whole;
    whole.reserve(buf_.size() + lentBytes_);
    Pieces([&whole](const void* p, size_t n) { whole.append(static_cast<const char*>(p), n); });
    buf_.swap(whole);
    ReleaseLent(0);
  }
  return buf_;
}

const uint8_t* Reader::Take(size_t n) {
  // Comparing with the bytes left, rather than forming pos_ + n, means a huge n cannot wrap the
  // sum.
  if (n > n_ - pos_) throw DecodeError("frame body ends early");
  const uint8_t* p = p_ + pos_;
  pos_ += n;
  return p;
}

bool Reader::Str16(std::u16string* out) {
  uint32_t units = U32();
  if (units == kNullString) {
    out->clear();
    return false;
  }
  // Dividing what remains, rather than multiplying units, keeps the bound check itself from
  // overflowing.
  if (units > Remaining() / sizeof(char16_t)) throw DecodeError("string longer than frame body");
  const uint8_t* p = Take(size_t(units) * sizeof(char16_t));
  out->resize(units);
  if (units) std::memcpy(&(*out)[0], p, size_t(units) * sizeof(char16_t));
  return true;
}

bool Reader::Str16Bytes(const uint8_t** units, uint32_t* count) {
  uint32_t n = U32();
  *units = nullptr;
  *count = 0;
  // Both outputs are reset before this test, so a null string gives null units and a count of
  // zero.
  if (n == kNullString) return false;
  if (n > Remaining() / sizeof(char16_t)) throw DecodeError("string longer than frame body");
  *units = Take(size_t(n) * sizeof(char16_t));
  *count = n;
  return true;
}

std::string Reader::Str8() {
  uint32_t n = U32();
  if (n > Remaining()) throw DecodeError("string longer than frame body");
  const uint8_t* p = Take(n);
  return std::string(reinterpret_cast<const char*>(p), n);
}

uint32_t Reader::Count(size_t minItemSize) {
  uint32_t n = U32();
  // A minItemSize of 0 skips the check. Example: with 10 bytes left and minItemSize 4, counts up
  // to 2 are accepted.
  if (minItemSize && n > Remaining() / minItemSize) throw DecodeError("count larger than frame body");
  return n;
}

char* FrameDecoder::Space(size_t* room) {
  // While a large body is unfilled, reads go straight into it, capped at what it still lacks.
  if (large_ && filled_ < largeBody_.size()) {
    *room = largeBody_.size() - filled_;
    return &largeBody_[filled_];
  }
  // Drop what was consumed before growing, so the buffer holds at most one
  // partial small frame plus one read.
  if (pos_ == end_) {
    pos_ = end_ = 0;
  } else if (pos_ > 0 && buf_.size() - end_ < kReadChunk) {
    std::memmove(&buf_[0], &buf_[pos_], end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (buf_.size() - end_ < kReadChunk) buf_.resize(end_ + kReadChunk);
  *room = buf_.size() - end_;
  return &buf_[end_];
}

void FrameDecoder::Commit(size_t n) {
  if (!error_.empty()) return;
  // This uses the same test as Space, so each Commit must follow its Space with no Next in
  // between, because Next can start a large body.
  if (large_ && filled_ < largeBody_.size())
    filled_ += n;
  else
    end_ += n;
}

// The copy is done in pieces because each Space may offer less than is left. Bytes past a large
// body's end go to buf_, where Next finds the following frame after handing over the large one.
void FrameDecoder::Feed(const void* data, size_t size) {
  if (!error_.empty()) return;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    size_t room = 0;
    char* to = Space(&room);
    size_t n = std::min(room, size);
    std::memcpy(to, p, n);
    Commit(n);
    p += n;
    size -= n;
  }
}

// Both buffers are freed, so a failed connection holds no frame memory.
FrameDecoder::Status FrameDecoder::Fail(std::string why) {
  error_ = std::move(why);
  buf_.clear();
  buf_.shrink_to_fit();
  pos_ = end_ = 0;
  large_ = false;
  largeBody_ = std::string();
  filled_ = 0;
  return Status::kError;
}

FrameDecoder::Status FrameDecoder::Next(FrameHeader* header, std::string* body) {
  if (!error_.empty()) return Status::kError;
  if (large_) {
    if (filled_ < largeBody_.size()) return Status::kNeedMore;
    *header = largeHeader_;
    // The caller's previous body contents land in largeBody_ and are freed on the next line.
    body->swap(largeBody_);
    largeBody_ = std::string();
    large_ = false;
    filled_ = 0;
    return Status::kFrame;
  }
  size_t avail = end_ - pos_;
  if (avail < kFrameHeaderSize) return Status::kNeedMore;
  const uint8_t* h = reinterpret_cast<const uint8_t*>(buf_.data()) + pos_;
  uint32_t magic, callId, length;
  std::memcpy(&magic, h, 4);
  std::memcpy(&callId, h + 8, 4);
  std::memcpy(&length, h + 12, 4);
  // A failed check here is final: every later Next returns kError.
  if (magic != kFrameMagic) return Fail("not a frame of this transport (bad magic)");
  if (h[4] != kWireVersion) return Fail("unsupported wire version " + std::to_string(h[4]));
  if (h[5] < uint8_t(FrameKind::kRequest) || h[5] > uint8_t(FrameKind::kRelease))
    return Fail("unknown frame kind " + std::to_string(h[5]));
  if (h[6] != 0 || h[7] != 0) return Fail("reserved header bytes not zero");
  if (length > maxBody_)
    return Fail("frame body of " + std::to_string(length) + " bytes is over the limit of " +
                std::to_string(maxBody_));
  FrameHeader got;
  got.kind = static_cast<FrameKind>(h[5]);
  got.callId = callId;
  got.length = length;
  size_t have = avail - kFrameHeaderSize;
  // Example: length 100000 with 20000 body bytes already buffered. Those 20000 are copied, filled_
  // becomes 20000, and the recursive call returns kNeedMore. Space then offers the remaining
  // 80000.
  if (length >= kLargeBody) {
    // Its own buffer, filled with what is here and then read into directly.
    largeBody_ = TakeBodyBuffer(length);
    size_t n = std::min<size_t>(have, length);
    if (n) std::memcpy(&largeBody_[0], buf_.data() + pos_ + kFrameHeaderSize, n);
    filled_ = n;
    pos_ += kFrameHeaderSize + n;
    largeHeader_ = got;
    large_ = true;
    return Next(header, body);
  }
  // The header is not consumed until the whole small body is buffered, so it is parsed again on
  // the next call.
  if (have < length) return Status::kNeedMore;
  *header = got;
  body->assign(buf_.data() + pos_ + kFrameHeaderSize, length);
  pos_ += kFrameHeaderSize + length;
  return Status::kFrame;
}

}  // namespace orvrpc
