/*
 * Cuts what one TUN read delivers into separate framed packets, and in the other direction joins
 * TCP segments so that fewer writes carry them. The read half keeps no state and appends to the
 * caller's buffer. The write half queues pointers, not bytes, in one run per TCP stream: add()
 * extends, replaces or evicts runs, and flush() writes what is left. Failures of writes made
 * early, inside add(), stay in failed_ and err_ until flush() reports them.
 */
#include "tools/testgw/tunio.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/bytes.h"

namespace tgw {

namespace {

constexpr std::size_t kMaxRun = 64;         // segments joined into one
constexpr std::size_t kMaxIp = 65535;       // IPv4 total length
constexpr unsigned kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpPsh = 0x08, kTcpAck = 0x10,
                   kTcpUrg = 0x20, kTcpEce = 0x40, kTcpCwr = 0x80;

// A TCP segment that may start or join a run: no IP options or fragments,
// only ACK (and PSH) set, some payload.
bool joinable_segment(const unsigned char* p, std::size_t n, std::size_t* thl) {
  // 0x45 is version 4 with a 20-byte header, so TCP fields sit at fixed offsets from here on:
  // ports at 20, sequence at 24, acknowledgement at 28, data offset at 32, flags at 33, window at
  // 34, options at 40.
  if (n < 40 || p[0] != 0x45 || p[9] != 6) return false;
  // The mask leaves out DF (0x4000), which may be set; joins() requires it to match.
  if (plat::bytes::be16(p + 6) & 0x3FFF) return false;  // MF or an offset
  std::size_t h = (p[32] >> 4) * 4u;
  if (h < 20 || 20 + h >= n) return false;
  unsigned flags = p[33];
  if (!(flags & kTcpAck) || (flags & (kTcpFin | kTcpSyn | kTcpRst | kTcpUrg | kTcpEce | kTcpCwr))) return false;
  *thl = h;
  return true;
}

std::uint32_t sum16(const unsigned char* p, std::size_t n, std::uint32_t s) {
  for (std::size_t i = 0; i + 1 < n; i += 2) s += plat::bytes::be16(p + i);
  if (n & 1) s += static_cast<std::uint32_t>(p[n - 1]) << 8;
  return s;
}

// Folding can carry again, hence the loop: 0x1FFFF gives 0x10000, then 0x0001.
std::uint16_t fold(std::uint32_t s) {
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<std::uint16_t>(s);
}

}  // namespace

std::uint16_t csum_add(const unsigned char* p, std::size_t n, std::uint32_t seed) {
  // 32-bit words in host order summed into 64 bits (no carry is lost below
  // 2^32 words; the compiler vectorises the loop); the folded sum is then in
  // host order too, as the ones' complement sum commutes with byte swapping.
  std::uint64_t s = 0;
  for (; n >= 4; p += 4, n -= 4) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    s += v;
  }
  // At most three bytes remain, at an even offset, so they can be summed as big-endian words and
  // added separately.
  std::uint32_t tail = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) tail += plat::bytes::be16(p + i);
  if (n & 1) tail += static_cast<std::uint32_t>(p[n - 1]) << 8;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  std::uint16_t host = static_cast<std::uint16_t>(s);
  // Rereading the sum's bytes in memory order makes it big-endian: on a little-endian host, bytes
  // 12 34 load as 0x3412 and come back as 0x1234.
  unsigned char b[2];
  std::memcpy(b, &host, 2);
  std::uint32_t be = plat::bytes::be16(b);
  return fold(be + tail + fold(seed));
}

// On -1, out is left as it was, so a caller batching several reads can skip the bad one and go on.
int tun_read_frames(const unsigned char* r, std::size_t n, std::string& out) {
  if (n <= kVnetHeader) return -1;
  unsigned char flags = r[0], gso = r[1];
  std::size_t csum_start = plat::bytes::le16(r + 6), csum_off = plat::bytes::le16(r + 8);
  std::size_t seg = plat::bytes::le16(r + 4);
  const unsigned char* p = r + kVnetHeader;
  n -= kVnetHeader;
  if (gso == kVnetGsoNone) {
    std::size_t at = out.size();
    unsigned char hdr[8];
    plat::bytes::put_be32(hdr, static_cast<std::uint32_t>(n));
    plat::bytes::put_be32(hdr + 4, 2);
    out.append(reinterpret_cast<const char*>(hdr), 8);
    out.append(reinterpret_cast<const char*>(p), n);
    if (flags & kVnetNeedsCsum) {
      // The field holds the pseudo-header sum; the rest is ours to add.
      if (csum_start + csum_off + 2 > n) {
        out.resize(at);
        return -1;
      }
      // Taken only after the appends, which may move the buffer; the 8 skips the frame header.
      unsigned char* q = reinterpret_cast<unsigned char*>(out.data()) + at + 8;
      std::uint16_t c = static_cast<std::uint16_t>(~csum_add(q + csum_start, n - csum_start, 0));
      plat::bytes::put_be16(q + csum_start + csum_off, c);
    }
    return 1;
  }
  // A zero segment size must be refused, since the loop below advances by it.
  if (gso != kVnetGsoTcpv4 || seg == 0 || n < 40 || (p[0] >> 4) != 4) return -1;
  std::size_t ihl = (p[0] & 0x0F) * 4u;
  if (ihl < 20 || ihl + 20 > n || p[9] != 6) return -1;
  std::size_t thl = (p[ihl + 12] >> 4) * 4u;
  std::size_t hl = ihl + thl;
  if (thl < 20 || hl > n) return -1;
  std::size_t payload = n - hl;
  std::uint16_t id = plat::bytes::be16(p + 4);
  std::uint32_t seq = plat::bytes::be32(p + ihl + 4);
  unsigned char tflags = p[ihl + 13];
  // The pseudo-header sum without the TCP length, which differs for the last segment and is added
  // per packet.
  std::uint32_t addr_sum = sum16(p + 12, 8, 0) + 6;
  int count = 0;
  // With 3000 payload bytes, a segment size of 1400 and 40 header bytes, the offsets are 0, 1400
  // and 2800, giving packets of 1440, 1440 and 240 bytes. An empty payload still yields one
  // packet.
  for (std::size_t off = 0; off < payload || (payload == 0 && count == 0); off += seg) {
    std::size_t len = payload - off < seg ? payload - off : seg;
    bool last = off + len >= payload;
    std::size_t at = out.size();
    unsigned char fh[8];
    plat::bytes::put_be32(fh, static_cast<std::uint32_t>(hl + len));
    plat::bytes::put_be32(fh + 4, 2);
    out.append(reinterpret_cast<const char*>(fh), 8);
    out.append(reinterpret_cast<const char*>(p), hl);
    out.append(reinterpret_cast<const char*>(p + hl + off), len);
    unsigned char* q = reinterpret_cast<unsigned char*>(out.data()) + at + 8;
    plat::bytes::put_be16(q + 2, static_cast<std::uint16_t>(hl + len));
    plat::bytes::put_be16(q + 4, static_cast<std::uint16_t>(id + count));
    // The sum covers the checksum field itself, so the field must be zero first.
    plat::bytes::put_be16(q + 10, 0);
    plat::bytes::put_be16(q + 10, static_cast<std::uint16_t>(~fold(sum16(q, ihl, 0))));
    unsigned char* t = q + ihl;
    plat::bytes::put_be32(t + 4, seq + static_cast<std::uint32_t>(off));
    unsigned f = tflags;
    // FIN and PSH apply to the end of the data, so only the last packet keeps them; CWR stays on
    // the first alone.
    if (!last) f &= ~(kTcpFin | kTcpPsh);
    if (count) f &= ~kTcpCwr;
    t[13] = static_cast<unsigned char>(f);
    plat::bytes::put_be16(t + 16, 0);
    std::uint16_t c = static_cast<std::uint16_t>(~csum_add(t, thl + len, addr_sum + static_cast<std::uint32_t>(thl + len)));
    plat::bytes::put_be16(t + 16, c);
    ++count;
    if (payload == 0) break;
  }
  return count;
}

TunWriter::TunWriter(int fd, bool join, std::function<long(const struct iovec*, int)> sink)
    : fd_(fd), join_(join), sink_(std::move(sink)) {
  // add() evicts before it exceeds kRuns, so runs_ does not reallocate.
  runs_.reserve(kRuns);
  iov_.reserve(kMaxRun + 2);
}

// Counts one write per call, failed or not; interrupted attempts are retried without being counted
// again.
long TunWriter::emit(const struct iovec* iov, int cnt) {
  writes_++;
  if (sink_) return sink_(iov, cnt);
  for (;;) {
    ssize_t w = ::writev(fd_, iov, cnt);
    if (w >= 0 || errno != EINTR) return w;
  }
}

bool TunWriter::joins(const Run& r, const unsigned char* p, std::size_t n) const {
  if (!r.open || r.segs.size() >= kMaxRun) return false;
  std::size_t thl;
  if (!joinable_segment(p, n, &thl)) return false;
  // An open run began with a joinable segment, so the fixed offsets hold for its first packet too.
  const unsigned char* f = r.segs.front().p;
  std::size_t fthl = (f[32] >> 4) * 4u;
  std::size_t len = n - 20 - thl;
  // The kernel cuts the joined packet at mss, so a longer segment cannot join. With 1460-byte
  // payloads and 40 header bytes, 44 segments make 64280 bytes; a 45th would make 65740 and is
  // refused.
  if (thl != fthl || len > r.mss || 20 + thl + r.payload + len > kMaxIp) return false;
  // Same TOS, TTL, DF, acknowledgement, window and options (the caller
  // matched addresses and ports).
  if (p[1] != f[1] || p[8] != f[8] || p[6] != f[6]) return false;
  if (std::memcmp(p + 28, f + 28, 4) || std::memcmp(p + 34, f + 34, 2)) return false;
  if (std::memcmp(p + 40, f + 40, thl - 20)) return false;
  // A gap, duplicate or reordered segment fails here; the 32-bit sequence wraps on both sides
  // alike.
  return plat::bytes::be32(p + 24) == r.next_seq;
}

void TunWriter::start(Run& r, const unsigned char* p, std::size_t n) {
  r.segs.clear();
  r.segs.push_back({p, n});
  std::size_t thl;
  // A first segment with PSH is already complete, so its run starts closed. The sizes below are
  // then left unset, as joins() tests open before reading them.
  r.open = join_ && joinable_segment(p, n, &thl) && !(p[33] & kTcpPsh);
  if (r.open) {
    r.mss = n - 20 - thl;
    r.payload = r.mss;
    r.next_seq = plat::bytes::be32(p + 24) + static_cast<std::uint32_t>(r.mss);
  }
}

void TunWriter::add(const unsigned char* p, std::size_t n) {
  packets_++;
  std::size_t thl;
  if (!join_ || !joinable_segment(p, n, &thl)) {
    // Whatever joins nothing goes after everything queued before it.
    drain();
    runs_.emplace_back();
    start(runs_.back(), p, n);
    drain();
    return;
  }
  for (auto& r : runs_) {
    const unsigned char* f = r.segs.front().p;
    // Twelve bytes from offset 12 cover both addresses and both ports.
    if (std::memcmp(p + 12, f + 12, 12)) continue;  // another stream
    if (joins(r, p, n)) {
      std::size_t len = n - 20 - thl;
      r.segs.push_back({p, n});
      r.payload += len;
      r.next_seq += static_cast<std::uint32_t>(len);
      // A short segment or a push ends the run.
      r.open = len == r.mss && !(p[33] & kTcpPsh);
    } else {
      // The old run must be written before the slot is reused, or the stream's packets would
      // change order.
      failed_ += write_run(r, &err_);
      start(r, p, n);
    }
    return;
  }
  // A ninth stream pushes out the run at the front.
  if (runs_.size() >= kRuns) {
    failed_ += write_run(runs_.front(), &err_);
    runs_.erase(runs_.begin());
  }
  runs_.emplace_back();
  start(runs_.back(), p, n);
}

// Returns 1 if the write failed, else 0. The run is emptied either way, so a failed packet is not
// retried.
int TunWriter::write_run(Run& run, int* err) {
  unsigned char hdr[kVnetHeader + 60 + 60];
  std::memset(hdr, 0, kVnetHeader);
  iov_.clear();
  const Seg& first = run.segs.front();
  // A lone packet goes out behind an all-zero header, meaning no offload, with its own checksum
  // untouched.
  if (run.segs.size() == 1) {
    iov_.push_back({hdr, kVnetHeader});
    iov_.push_back({const_cast<unsigned char*>(first.p), first.n});
  } else {
    const unsigned char* f = first.p;
    std::size_t thl = (f[32] >> 4) * 4u;
    std::size_t hl = 20 + thl;
    unsigned char* ip = hdr + kVnetHeader;
    std::memcpy(ip, f, hl);
    std::size_t total = hl + run.payload;
    plat::bytes::put_be16(ip + 2, static_cast<std::uint16_t>(total));
    plat::bytes::put_be16(ip + 10, 0);
    plat::bytes::put_be16(ip + 10, static_cast<std::uint16_t>(~fold(sum16(ip, 20, 0))));
    unsigned char* tcp = ip + 20;
    // PSH closes a run, so only the last segment can carry it; the header copied from the first
    // lacks it.
    tcp[13] |= run.segs.back().p[33] & kTcpPsh;
    // The checksum is left to the stack (NEEDS_CSUM): the field holds the
    // pseudo-header sum.
    std::uint32_t ph = sum16(ip + 12, 8, 0) + 6 + static_cast<std::uint32_t>(thl + run.payload);
    plat::bytes::put_be16(tcp + 16, fold(ph));
    hdr[0] = kVnetNeedsCsum;
    hdr[1] = kVnetGsoTcpv4;
    plat::bytes::put_le16(hdr + 2, static_cast<std::uint16_t>(hl));       // header length
    plat::bytes::put_le16(hdr + 4, static_cast<std::uint16_t>(run.mss));  // segment size
    plat::bytes::put_le16(hdr + 6, 20);                                   // checksum start
    plat::bytes::put_le16(hdr + 8, 16);                                   // checksum offset
    iov_.push_back({hdr, kVnetHeader + hl});
    // joins() demands equal TCP header lengths, so hl strips the headers of each segment, leaving
    // payload.
    for (const Seg& s : run.segs) iov_.push_back({const_cast<unsigned char*>(s.p + hl), s.n - hl});
  }
  // Clearing before the write is fine: iov_ points at the packet buffers and hdr, not into segs.
  run.segs.clear();
  run.open = false;
  long w = emit(iov_.data(), static_cast<int>(iov_.size()));
  if (w < 0) {
    *err = errno;
    return 1;
  }
  return 0;
}

void TunWriter::drain() {
  for (auto& r : runs_)
    if (!r.segs.empty()) failed_ += write_run(r, &err_);
  runs_.clear();
}

// The count includes writes made by add() since the last flush; *err is set only when it is not
// zero.
int TunWriter::flush(int* err) {
  drain();
  int failed = failed_;
  if (failed) *err = err_;
  failed_ = 0;
  return failed;
}

}  // namespace tgw
