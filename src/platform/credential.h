// Protection of stored secrets (the "PWD_ENC" and "Auth_ClientSecret_ENC"
// attributes of a data source) under a key that belongs to the current user.
//
// A secret is sealed with AES-256-GCM under a 256-bit key kept in
// $XDG_CONFIG_HOME/zylspark/credential.key (default
// ~/.config/zylspark/credential.key). The key file is created on the first
// protection, mode 0600 in a 0700 directory; it is refused when another user
// owns it or its directory, when group or others can read it, or when it is
// not a regular file of exactly 32 bytes. The stored text is standard Base64
// (no line breaks) of: version byte, 96-bit random nonce, ciphertext, 128-bit
// tag. The plaintext is the secret with its terminating NUL. A text sealed
// under another key, or altered in any byte, does not open.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// Largest plain secret (with its NUL) that protection accepts and that
// DriverDecryptCredential hands back.
constexpr size_t CREDENTIAL_PLAIN_MAX = 1024;
// Largest protected text (Base64) a data source stores, with its NUL.
constexpr size_t CREDENTIAL_TEXT_MAX = 2048;

// Seals `plain` (shorter than CREDENTIAL_PLAIN_MAX bytes) and writes the
// Base64 text into out (out_size bytes, always terminated). Creates the
// user's key on first use. Returns true on success; on failure out holds an
// empty text.
bool DriverEncryptCredential(const char* plain, char* out, size_t out_size) noexcept;

// Opens a protected text into out (out_size bytes, at most
// CREDENTIAL_PLAIN_MAX are used) as a NUL-terminated secret. Returns false
// (out then holds an empty text) when the text is not Base64, longer than
// 4096 bytes decoded, sealed under another key, altered, when the user has
// no usable key, or when the secret would not fit. Every intermediate copy
// of the secret is wiped.
bool DriverDecryptCredential(const char* protected_text, char* out, size_t out_size) noexcept;

// Why the last DriverDecryptCredential of this thread failed (a text without
// any secret in it), or "" after a success.
const char* DriverCredentialFailure() noexcept;

namespace zyl::platform {

// The key file path for the current user ("" when no home directory can be
// found).
std::string credential_key_path();

// Reads a 32-byte key from `path`, accepting it only when the file and its
// directory are owned by `owner`, the file is a regular file that group and
// others cannot read or write, and the directory is not writable by group or
// others. With `create`, a missing key (and its directory, 0700) is made
// first. Returns true and fills key[32].
bool credential_load_key(const std::string& path, uid_t owner, bool create,
                         unsigned char key[32]) noexcept;

}  // namespace zyl::platform
