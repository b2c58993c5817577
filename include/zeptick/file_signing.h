#pragma once

#include <string>

#include "zeptick/export.h"

namespace zeptick {

// Every time tag block of a .ztbin file carries the SHA-1 digest of its data and an ECDSA
// signature (curve P-256) of that digest. By default the library signs with a key pair built
// into every copy of it, so any copy verifies any other copy's files: that proves the data is
// intact, not who wrote it. To prove authorship, sign with your own key pair and verify with
// your own public key.
//
// The encoding, for programs that write or check our files: a block's 32-byte hash field holds
// the SHA-1 digest (20 bytes) of the block's uncompressed tag words, as stored little-endian,
// followed by 12 zero bytes. The signature is ECDSA P-256 over those 32 bytes taken as the
// digest itself (not hashed again), stored as 64 bytes: r then s, each 32 bytes big-endian.

/// Signs every file opened from now on with `private_key_pem`, a P-256 (prime256v1) private
/// key in PEM form ("-----BEGIN PRIVATE KEY-----" or "-----BEGIN EC PRIVATE KEY-----", not
/// encrypted). An empty string returns to the built-in key. Files already open keep the key
/// they were opened with. Process-wide and thread-safe.
/// Throws std::invalid_argument if the text is not such a key.
ZEPTICK_API void setFileSigningKey(const std::string& private_key_pem);

/// Verifies the signatures of every file opened for replay from now on with
/// `public_key_pem`, a P-256 public key in PEM form ("-----BEGIN PUBLIC KEY-----"). An empty
/// string returns to the built-in key. Files already open keep the key they were opened with.
/// Process-wide and thread-safe.
/// Throws std::invalid_argument if the text is not such a key.
ZEPTICK_API void setFileVerificationKey(const std::string& public_key_pem);

}  // namespace zeptick
