#pragma once

#include <cstdint>

// MD5 message digest (RFC 1321). The state lives with the caller; nothing is
// allocated. MD5 here detects corruption of a package in transit or storage;
// it is not a proof of who made the package.
struct Md5State {
  uint32_t bitCount[2];       // message length in bits, low word first
  uint32_t chainingWords[4];  // A, B, C, D
  uint8_t pendingBlock[64];   // bytes of the block not yet transformed
};

void md5_init(Md5State* state);

// Feeds count bytes; a count of 0 or less changes nothing.
void md5_append(Md5State* state, const uint8_t* data, int32_t count);

// Completes the digest into digest[0..15]. The state must be initialised
// again before reuse.
void md5_finish(Md5State* state, uint8_t digest[16]);
