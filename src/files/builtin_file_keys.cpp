#include "files/block_signing.h"

namespace zeptick::detail {

// The key pair every copy of the library signs and verifies with unless the user sets their
// own. Being public, it proves that a block is intact, not who wrote it.
const char* const kBuiltinPrivateKeyPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgcKlfUz2ONNMIk1J3\n"
    "I0eUt1XMkjv+CzA3kHt1Z0It0Q6hRANCAAQ/4cqhIXcur4OeqI3HA3gS6FwFNMLE\n"
    "JIWz6gs70lgAH3Wu/dcUrpyRrSjETdGGUFJbBPs71QGMtlvbyveEFohX\n"
    "-----END PRIVATE KEY-----\n";

const char* const kBuiltinPublicKeyPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEP+HKoSF3Lq+DnqiNxwN4EuhcBTTC\n"
    "xCSFs+oLO9JYAB91rv3XFK6cka0oxE3RhlBSWwT7O9UBjLZb28r3hBaIVw==\n"
    "-----END PUBLIC KEY-----\n";

}  // namespace zeptick::detail
