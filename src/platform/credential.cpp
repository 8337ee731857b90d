/*
 * Seals a short text under a per-user random key with AES-256-GCM and opens it again, carrying the
 * sealed form as Base64. Both directions find the key file through the same path lookup and
 * loader, but only sealing may create the key; opening requires the existing one, because a new
 * key could not open older text. The sealed bytes are a version byte, a nonce, the ciphertext and
 * the tag, in that order. Key and decrypted bytes live in buffers that wipe themselves on every
 * return. Opening also records a per-thread reason for its last failure, which callers can fetch
 * afterwards.
 */
#include "platform/credential.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr unsigned char kBlobVersion = 1;
constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
// The ciphertext starts at offset 13, after the version byte and the nonce. With the tag, a blob
// is 29 bytes longer than its plaintext.
constexpr size_t kHeaderLen = 1 + kNonceLen;
// Decoded protected blobs larger than this are refused outright.
constexpr size_t kMaxBlob = 4096;

struct ctx_free {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using cipher_ctx = std::unique_ptr<EVP_CIPHER_CTX, ctx_free>;

// A fixed-size buffer that is wiped when it goes out of scope.
template <size_t N>
struct wiped_buffer {
    unsigned char bytes[N];
    wiped_buffer() { std::memset(bytes, 0, N); }
    // A plain memset of a dying buffer may be optimised away; OPENSSL_cleanse is not.
    ~wiped_buffer() { OPENSSL_cleanse(bytes, N); }
    wiped_buffer(const wiped_buffer&) = delete;
    wiped_buffer& operator=(const wiped_buffer&) = delete;
};

// Prefers an absolute HOME, then the password entry of the effective user; returns an empty string
// when neither gives an absolute path.
std::string home_dir() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system states no limit, so a fixed size stands in.
    if (size <= 0) size = 16384;
    std::string buf(static_cast<size_t>(size), '\0');
    passwd pw{};
    passwd* result = nullptr;
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && result->pw_dir[0] == '/') {
        // pw_dir points into buf, so the text is copied into the returned string before buf is
        // destroyed.
        return result->pw_dir;
    }
    return "";
}

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".". Since "/" and "." are their own
// parents, the recursion in make_private_dirs can stop there.
std::string parent_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The key's directory must be ours and closed to everybody else's writes.
bool directory_acceptable(const std::string& dir, uid_t owner) {
    struct stat st {};
    // lstat does not follow a symbolic link in the last component, so a link to a directory is
    // refused here.
    if (lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Creates a missing directory with mode 0700, its missing parents too.
bool make_private_dirs(const std::string& dir) {
    struct stat st {};
    if (lstat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (errno != ENOENT) return false;
    std::string parent = parent_of(dir);
    if (parent != dir && !make_private_dirs(parent)) return false;
    // EEXIST covers another process creating the directory in the meantime. Neither this case nor
    // an existing directory has its owner or mode checked here; credential_load_key does that next
    // through directory_acceptable.
    return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// Fills key and returns true only for a regular file of exactly 32 bytes that belongs to owner and
// grants nothing to group or others. When the open fails, errno is left for credential_load_key,
// which tells a missing file from other failures by it.
bool read_key_file(const std::string& path, uid_t owner, unsigned char key[kKeyLen]) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // The checks run on the open descriptor, not on the path, so the file examined is the file
    // read even if the name is changed meanwhile.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner &&
              (st.st_mode & (S_IRWXG | S_IRWXO)) == 0 && st.st_size == static_cast<off_t>(kKeyLen);
    size_t got = 0;
    while (ok && got < kKeyLen) {
        ssize_t n = read(fd, key + got, kKeyLen - got);
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 means the file ended early, which counts as failure; a partly read key is
        // wiped below.
        if (n <= 0) {
            ok = false;
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (!ok) OPENSSL_cleanse(key, kKeyLen);
    return ok;
}

// Writes a new random key beside `path` and links it into place, so that a
// concurrent creator either wins or finds this one complete.
bool create_key_file(const std::string& path) {
    wiped_buffer<kKeyLen> key;
    if (RAND_bytes(key.bytes, static_cast<int>(kKeyLen)) != 1) return false;
    std::string tmp = path + ".XXXXXX";
    // mkostemp replaces the XXXXXX inside tmp with the name it chose, so link and unlink below use
    // the real name.
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // Sets the exact mode whatever the umask; read_key_file refuses a key with any group or other
    // permission bit.
    bool ok = fchmod(fd, 0600) == 0;
    size_t put = 0;
    while (ok && put < kKeyLen) {
        ssize_t n = write(fd, key.bytes + put, kKeyLen - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        put += static_cast<size_t>(n);
    }
    // The contents are flushed before the link gives them their final name. Unlike rename, link
    // fails on an existing name, so a key already in use is never replaced.
    ok = ok && fsync(fd) == 0;
    close(fd);
    // EEXIST: another process created the key first; its key is used.
    if (ok && link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
    // Removes only the temporary name; after a successful link the file lives on under path.
    unlink(tmp.c_str());
    return ok;
}

// Accepts unbroken Base64 only: "QQ==" passes, while "QQ=A" fails because its third character is
// padding but its last is not. Success guarantees at least four characters, which
// DriverDecryptCredential relies on when it looks at the last two.
bool valid_base64(const char* text, size_t len) {
    if (len == 0 || len % 4 != 0) return false;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (alnum || c == '+' || c == '/') continue;
        // Padding only in the last two places, and nothing after it.
        if (c == '=' && i >= len - 2 && (i == len - 1 || text[len - 1] == '=')) continue;
        return false;
    }
    return true;
}

void clear_out(char* out, size_t out_size) {
    if (out != nullptr && out_size > 0) OPENSSL_cleanse(out, out_size);
}

}  // namespace

namespace zyl::platform {

std::string credential_key_path() {
    std::string base;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        std::string home = home_dir();
        if (home.empty()) return "";
        base = home + "/.config";
    }
    return base + "/zylspark/credential.key";
}

// Returns true only with a complete key in key. The catch is needed because building the path
// strings can throw and the function is noexcept.
bool credential_load_key(const std::string& path, uid_t owner, bool create,
                         unsigned char key[32]) noexcept {
    try {
        if (path.empty()) return false;
        std::string dir = parent_of(path);
        if (create && !make_private_dirs(dir)) return false;
        if (!directory_acceptable(dir, owner)) return false;
        if (read_key_file(path, owner, key)) return true;
        if (!create || errno != ENOENT) return false;
        if (!create_key_file(path)) return false;
        // Reads the file back instead of using the bytes just generated, since another process may
        // have won the race and its key is the one that counts.
        return read_key_file(path, owner, key);
    } catch (...) {
        return false;
    }
}

}  // namespace zyl::platform

bool DriverEncryptCredential(const char* plain, char* out, size_t out_size) noexcept {
    // The output is wiped before the input is read, so the two buffers must not overlap.
    clear_out(out, out_size);
    if (plain == nullptr || out == nullptr) return false;
    // Without a NUL in the first CREDENTIAL_PLAIN_MAX bytes this gives one more than the maximum,
    // which the next line refuses.
    size_t plain_len = strnlen(plain, CREDENTIAL_PLAIN_MAX) + 1;  // with the NUL
    if (plain_len > CREDENTIAL_PLAIN_MAX) return false;
    size_t blob_len = kHeaderLen + plain_len + kTagLen;
    // Base64 turns each started group of 3 bytes into 4 characters. "abc" with its NUL is 4 bytes,
    // the blob 33 and the text 44, so out needs 45 bytes with the terminator.
    size_t text_len = 4 * ((blob_len + 2) / 3);
    if (text_len + 1 > out_size) return false;

    wiped_buffer<kKeyLen> key;
    std::string path;
    try {
        path = zyl::platform::credential_key_path();
    } catch (...) {
        return false;
    }
    if (!zyl::platform::credential_load_key(path, geteuid(), true, key.bytes)) return false;

    unsigned char blob[kHeaderLen + CREDENTIAL_PLAIN_MAX + kTagLen];
    blob[0] = kBlobVersion;
    // A fresh nonce for each call matters because GCM loses its protection when a nonce repeats
    // under one key.
    if (RAND_bytes(blob + 1, static_cast<int>(kNonceLen)) != 1) return false;
    cipher_ctx ctx(EVP_CIPHER_CTX_new());
    int n = 0, fin = 0;
    // The order is fixed: cipher, nonce length, key and nonce, authenticated data, plaintext,
    // final, tag. The n set by the version byte is overwritten by the plaintext call.
    bool ok = ctx != nullptr &&
              EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen),
                                  nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, blob + 1) == 1 &&
              // The version byte is authenticated with the ciphertext.
              EVP_EncryptUpdate(ctx.get(), nullptr, &n, blob, 1) == 1 &&
              EVP_EncryptUpdate(ctx.get(), blob + kHeaderLen, &n,
                                reinterpret_cast<const unsigned char*>(plain),
                                static_cast<int>(plain_len)) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), blob + kHeaderLen + n, &fin) == 1 &&
              static_cast<size_t>(n + fin) == plain_len &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                                  blob + kHeaderLen + plain_len) == 1;
    if (ok) {
        int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), blob,
                                      static_cast<int>(blob_len));
        ok = written == static_cast<int>(text_len);
    }
    OPENSSL_cleanse(blob, sizeof blob);
    if (!ok) clear_out(out, out_size);
    return ok;
}

namespace {
// Holds pointers to string literals only, so a fetched message stays valid; each thread sees its
// own last result.
thread_local const char* t_failure = "";
bool decrypt_failed(const char* why) noexcept {
    t_failure = why;
    return false;
}
}  // namespace

const char* DriverCredentialFailure() noexcept { return t_failure; }

bool DriverDecryptCredential(const char* protected_text, char* out, size_t out_size) noexcept {
    t_failure = "";
    clear_out(out, out_size);
    if (protected_text == nullptr || out == nullptr || out_size == 0) return decrypt_failed("no protected text");
    // The scan stops at 5465 characters. That is not a multiple of 4, so valid_base64 refuses any
    // longer text, whereas 5464 characters decode to 4098 bytes and still fit the blob buffer.
    size_t text_len = strnlen(protected_text, 4 * (kMaxBlob / 3) + 5);
    if (!valid_base64(protected_text, text_len) || text_len / 4 * 3 > kMaxBlob + 2)
        return decrypt_failed("the stored text is not a protected secret (not Base64, or too long)");

    wiped_buffer<kMaxBlob + 3> blob;
    int decoded = EVP_DecodeBlock(blob.bytes, reinterpret_cast<const unsigned char*>(protected_text),
                                  static_cast<int>(text_len));
    if (decoded < 0) return decrypt_failed("the stored text is not a protected secret (not Base64)");
    size_t blob_len = static_cast<size_t>(decoded);
    // EVP_DecodeBlock counts padding as zero bytes: "QQ==" decodes to 3, and the two subtractions
    // leave the real length of 1.
    if (protected_text[text_len - 1] == '=') --blob_len;
    if (protected_text[text_len - 2] == '=') --blob_len;
    if (blob_len > kMaxBlob || blob_len < kHeaderLen + 1 + kTagLen || blob.bytes[0] != kBlobVersion)
        return decrypt_failed("the stored text is not a protected secret of a known version");
    size_t cipher_len = blob_len - kHeaderLen - kTagLen;

    wiped_buffer<kKeyLen> key;
    std::string path;
    try {
        path = zyl::platform::credential_key_path();
    } catch (...) {
        return decrypt_failed("out of memory");
    }
    if (!zyl::platform::credential_load_key(path, geteuid(), false, key.bytes))
        return decrypt_failed(
            "the user's credential key file (zylspark/credential.key in the configuration directory) is missing, "
            "not the user's own, "
            "readable or writable by others, or not 32 bytes");

    wiped_buffer<kMaxBlob> plain;
    cipher_ctx ctx(EVP_CIPHER_CTX_new());
    int n = 0, fin = 0;
    unsigned char* tag = blob.bytes + kHeaderLen + cipher_len;
    // Mirrors the sealing order, with the stored tag set before the final call, which compares it.
    // Until that call succeeds the decrypted bytes are unverified, so they stay in plain and reach
    // out only afterwards.
    bool ok = ctx != nullptr &&
              EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen),
                                  nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, blob.bytes + 1) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &n, blob.bytes, 1) == 1 &&
              EVP_DecryptUpdate(ctx.get(), plain.bytes, &n, blob.bytes + kHeaderLen,
                                static_cast<int>(cipher_len)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag) ==
                  1 &&
              EVP_DecryptFinal_ex(ctx.get(), plain.bytes + n, &fin) == 1;
    if (!ok) return decrypt_failed("it was protected under another key, or the stored text was altered");
    size_t plain_len = static_cast<size_t>(n + fin);
    // The sealed bytes carry the secret's NUL: anything protection accepted
    // (up to 1023 characters) opens; a longer result is refused, as is one
    // that does not fit the caller's buffer.
    size_t limit = out_size < CREDENTIAL_PLAIN_MAX ? out_size : CREDENTIAL_PLAIN_MAX;
    if (plain_len > CREDENTIAL_PLAIN_MAX) return decrypt_failed("the secret is too long");
    // If the opened bytes hold no NUL, this equals plain_len, and the check below still demands
    // room for a terminator.
    size_t secret_len = strnlen(reinterpret_cast<const char*>(plain.bytes), plain_len);
    if (secret_len + 1 > limit) return decrypt_failed("the secret is too long");
    std::memcpy(out, plain.bytes, secret_len);
    out[secret_len] = '\0';
    return true;
}
