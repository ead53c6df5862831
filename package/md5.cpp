/*
 * Computes MD5 over data fed in pieces of varying size. The caller's state carries the bit count,
 * the chaining words and an unfinished block from call to call. Appending passes each full 64-byte
 * block to Transform, and finishing pads the message through the same append path before writing
 * out the digest. The order is init, any number of appends, then finish.
 */
#include "package/md5.h"

#include <cstddef>
#include <cstring>

namespace {

// A word type that may alias the caller's bytes, so an aligned block can be
// read in place without breaking the aliasing rules.
typedef uint32_t __attribute__((__may_alias__)) AliasedWord;

constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Needs s between 1 and 31, since a shift by 32 is undefined; the steps use 4 to 23.
inline uint32_t RotateLeft(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// The auxiliary functions of RFC 1321. F is in its cheaper equivalent form; G's
// two terms share no bits, so adding them equals or-ing them and lets the
// compiler fold them into the step's sum with shorter dependency chains.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) + (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Only a changes. Callers rotate the order of the four arguments from step to step instead of
// moving values between variables.
template <uint32_t (*Fn)(uint32_t, uint32_t, uint32_t)>
inline void Step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t t, int s) {
  a = b + RotateLeft(a + Fn(b, c, d) + x + t, s);
}

// Each byte is widened before its shift, so the result is the same on either byte order: 01 02 03
// 04 gives 0x04030201.
inline uint32_t LoadLittleEndian(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

inline void StoreLittleEndian(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value >> 16);
  p[3] = static_cast<uint8_t>(value >> 24);
}

// Mixes one 64-byte block into the chaining words. The block may have any alignment and is not
// modified.
void Transform(uint32_t chain[4], const uint8_t* block) {
  uint32_t local[16];
  const AliasedWord* x = local;
  // Only an aligned block on a little-endian machine can be read in place; otherwise x keeps
  // pointing at local, which the branches below fill.
  if (kLittleEndian && reinterpret_cast<uintptr_t>(block) % alignof(uint32_t) == 0) {
    x = reinterpret_cast<const AliasedWord*>(block);
  } else if (kLittleEndian) {
    std::memcpy(local, block, sizeof local);
  } else {
    for (size_t i = 0; i < 16; ++i) {
      // cppcheck-suppress unreadVariable ; read below through x
      local[i] = LoadLittleEndian(block + 4 * i);
    }
  }

  uint32_t a = chain[0];
  uint32_t b = chain[1];
  uint32_t c = chain[2];
  uint32_t d = chain[3];

  Step<F>(a, b, c, d, x[0], 0xd76aa478, 7);
  Step<F>(d, a, b, c, x[1], 0xe8c7b756, 12);
  Step<F>(c, d, a, b, x[2], 0x242070db, 17);
  Step<F>(b, c, d, a, x[3], 0xc1bdceee, 22);
  Step<F>(a, b, c, d, x[4], 0xf57c0faf, 7);
  Step<F>(d, a, b, c, x[5], 0x4787c62a, 12);
  Step<F>(c, d, a, b, x[6], 0xa8304613, 17);
  Step<F>(b, c, d, a, x[7], 0xfd469501, 22);
  Step<F>(a, b, c, d, x[8], 0x698098d8, 7);
  Step<F>(d, a, b, c, x[9], 0x8b44f7af, 12);
  Step<F>(c, d, a, b, x[10], 0xffff5bb1, 17);
  Step<F>(b, c, d, a, x[11], 0x895cd7be, 22);
  Step<F>(a, b, c, d, x[12], 0x6b901122, 7);
  Step<F>(d, a, b, c, x[13], 0xfd987193, 12);
  Step<F>(c, d, a, b, x[14], 0xa679438e, 17);
  Step<F>(b, c, d, a, x[15], 0x49b40821, 22);

  // The word index now advances by 5 modulo 16: 1, 6, 11, 0. The third round advances by 3 from 5,
  // the fourth by 7 from 0.
  Step<G>(a, b, c, d, x[1], 0xf61e2562, 5);
  Step<G>(d, a, b, c, x[6], 0xc040b340, 9);
  Step<G>(c, d, a, b, x[11], 0x265e5a51, 14);
  Step<G>(b, c, d, a, x[0], 0xe9b6c7aa, 20);
  Step<G>(a, b, c, d, x[5], 0xd62f105d, 5);
  Step<G>(d, a, b, c, x[10], 0x02441453, 9);
  Step<G>(c, d, a, b, x[15], 0xd8a1e681, 14);
  Step<G>(b, c, d, a, x[4], 0xe7d3fbc8, 20);
  Step<G>(a, b, c, d, x[9], 0x21e1cde6, 5);
  Step<G>(d, a, b, c, x[14], 0xc33707d6, 9);
  Step<G>(c, d, a, b, x[3], 0xf4d50d87, 14);
  Step<G>(b, c, d, a, x[8], 0x455a14ed, 20);
  Step<G>(a, b, c, d, x[13], 0xa9e3e905, 5);
  Step<G>(d, a, b, c, x[2], 0xfcefa3f8, 9);
  Step<G>(c, d, a, b, x[7], 0x676f02d9, 14);
  Step<G>(b, c, d, a, x[12], 0x8d2a4c8a, 20);

  Step<H>(a, b, c, d, x[5], 0xfffa3942, 4);
  Step<H>(d, a, b, c, x[8], 0x8771f681, 11);
  Step<H>(c, d, a, b, x[11], 0x6d9d6122, 16);
  Step<H>(b, c, d, a, x[14], 0xfde5380c, 23);
  Step<H>(a, b, c, d, x[1], 0xa4beea44, 4);
  Step<H>(d, a, b, c, x[4], 0x4bdecfa9, 11);
  Step<H>(c, d, a, b, x[7], 0xf6bb4b60, 16);
  Step<H>(b, c, d, a, x[10], 0xbebfbc70, 23);
  Step<H>(a, b, c, d, x[13], 0x289b7ec6, 4);
  Step<H>(d, a, b, c, x[0], 0xeaa127fa, 11);
  Step<H>(c, d, a, b, x[3], 0xd4ef3085, 16);
  Step<H>(b, c, d, a, x[6], 0x04881d05, 23);
  Step<H>(a, b, c, d, x[9], 0xd9d4d039, 4);
  Step<H>(d, a, b, c, x[12], 0xe6db99e5, 11);
  Step<H>(c, d, a, b, x[15], 0x1fa27cf8, 16);
  Step<H>(b, c, d, a, x[2], 0xc4ac5665, 23);

  Step<I>(a, b, c, d, x[0], 0xf4292244, 6);
  Step<I>(d, a, b, c, x[7], 0x432aff97, 10);
  Step<I>(c, d, a, b, x[14], 0xab9423a7, 15);
  Step<I>(b, c, d, a, x[5], 0xfc93a039, 21);
  Step<I>(a, b, c, d, x[12], 0x655b59c3, 6);
  Step<I>(d, a, b, c, x[3], 0x8f0ccc92, 10);
  Step<I>(c, d, a, b, x[10], 0xffeff47d, 15);
  Step<I>(b, c, d, a, x[1], 0x85845dd1, 21);
  Step<I>(a, b, c, d, x[8], 0x6fa87e4f, 6);
  Step<I>(d, a, b, c, x[15], 0xfe2ce6e0, 10);
  Step<I>(c, d, a, b, x[6], 0xa3014314, 15);
  Step<I>(b, c, d, a, x[13], 0x4e0811a1, 21);
  Step<I>(a, b, c, d, x[4], 0xf7537e82, 6);
  Step<I>(d, a, b, c, x[11], 0xbd3af235, 10);
  Step<I>(c, d, a, b, x[2], 0x2ad7d2bb, 15);
  Step<I>(b, c, d, a, x[9], 0xeb86d391, 21);

  // The block's result is added to the earlier chain, modulo 2^32, so every block depends on those
  // before it.
  chain[0] += a;
  chain[1] += b;
  chain[2] += c;
  chain[3] += d;
}

}  // namespace

void md5_init(Md5State* state) {
  state->bitCount[0] = 0;
  state->bitCount[1] = 0;
  state->chainingWords[0] = 0x67452301;
  state->chainingWords[1] = 0xefcdab89;
  state->chainingWords[2] = 0x98badcfe;
  state->chainingWords[3] = 0x10325476;
}

void md5_append(Md5State* state, const uint8_t* data, int32_t count) {
  if (count <= 0) {
    return;
  }
  const uint8_t* p = data;
  size_t left = static_cast<size_t>(count);
  // Taken before the count is updated. After 70 bytes the low word is 560; 560 >> 3 is 70, and 70
  // & 63 leaves 6 bytes waiting.
  const size_t waiting = (state->bitCount[0] >> 3) & 63;
  const uint32_t bits = static_cast<uint32_t>(count) << 3;

  // The shift by 3 above drops the top three bits of count; they belong in the high word.
  state->bitCount[1] += static_cast<uint32_t>(count) >> 29;
  state->bitCount[0] += bits;
  // An unsigned sum smaller than one of its addends has wrapped, so a carry is due.
  if (state->bitCount[0] < bits) {
    ++state->bitCount[1];
  }

  if (waiting != 0) {
    const size_t room = 64 - waiting;
    const size_t take = left < room ? left : room;
    std::memcpy(state->pendingBlock + waiting, p, take);
    // The block is still incomplete, and all input has been stored.
    if (take < room) {
      return;
    }
    p += take;
    left -= take;
    Transform(state->chainingWords, state->pendingBlock);
  }

  for (; left >= 64; p += 64, left -= 64) {
    Transform(state->chainingWords, p);
  }

  // Any earlier pending bytes have been transformed by now, so the tail starts at offset 0.
  if (left != 0) {
    std::memcpy(state->pendingBlock, p, left);
  }
}

void md5_finish(Md5State* state, uint8_t digest[16]) {
  static const uint8_t kPad[64] = {0x80};
  uint8_t length[8];
  // Saved before padding, because md5_append also counts the padding bytes.
  StoreLittleEndian(length, state->bitCount[0]);
  StoreLittleEndian(length + 4, state->bitCount[1]);

  // Pads by 1 to 64 bytes so that 8 bytes remain in the last block. A 3-byte message gets 53 (3 +
  // 53 + 8 = 64); a 56-byte one gets 64 and ends at 128.
  const uint32_t padCount = ((55 - (state->bitCount[0] >> 3)) & 63) + 1;
  md5_append(state, kPad, static_cast<int32_t>(padCount));
  // Completes the block exactly, so this call runs the last Transform and the chaining words are
  // final.
  md5_append(state, length, 8);

  for (size_t i = 0; i < 4; ++i) {
    StoreLittleEndian(digest + 4 * i, state->chainingWords[i]);
  }
}
