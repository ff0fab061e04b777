/*
 * Wraps libcrypto for hashing, base64 and Ed25519 keys, and turns its return codes into an empty
 * string, false or a null pointer. Key files go from kxReadRegularFile into a Secret, through
 * readPem into an EVP_PKEY, and from there into a SigningKey or VerifyingKey that owns the handle
 * and frees it. Such an object is made only from a non-null handle, so its methods do not test for
 * one. Hasher keeps one digest context between calls, so calls on the same object must not
 * overlap.
 */
#include "crypto.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kxfile.h"

namespace records {

namespace {

constexpr std::size_t kMaxKeyFile = 64 * 1024;

// hexBytes searches this same table, which is why it refuses upper-case digits.
const char kHex[] = "0123456789abcdef";

// The high four bits come first: byte 0x4f picks indexes 4 and 15 and gives "4f".
std::string hexOf(const unsigned char* data, std::size_t n) {
    std::string out(n * 2, '0');
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = kHex[data[i] >> 4];
        out[2 * i + 1] = kHex[data[i] & 15];
    }
    return out;
}

// A PEM with a passphrase would make libcrypto ask on the terminal; a service has none.
int noPassphrase(char*, int, int, void*) { return -1; }

// The key file's text, wiped when it goes.
struct Secret {
    std::string text;
    ~Secret() {
        // OPENSSL_cleanse is not optimised away, as a plain memset just before the memory is freed
        // could be.
        if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
    }
};

// The memory BIO reads from text without copying it, so text must stay alive until BIO_free. Null
// means that no key could be parsed, which includes a private key that needs a passphrase. The
// caller owns the returned key.
EVP_PKEY* readPem(const std::string& text, bool privateKey) {
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (!bio) return nullptr;
    EVP_PKEY* key = privateKey ? PEM_read_bio_PrivateKey(bio, nullptr, noPassphrase, nullptr)
                               : PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return key;
}

std::string rawPublicKey(void* key) {
    unsigned char raw[32];
    // In and out: the room in raw on the way in, the length written on the way out.
    std::size_t n = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key), raw, &n) != 1) return "";
    return std::string(reinterpret_cast<char*>(raw), n);
}

}  // namespace

// The digest is fetched once here, because with OpenSSL 3 a start with EVP_sha256() looks the
// implementation up again each time. Either pointer may be null after a failure; hex tests both,
// and the free functions accept null.
struct Hasher::Impl {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    ~Impl() {
        EVP_MD_free(md);
        EVP_MD_CTX_free(ctx);
    }
};

Hasher::Hasher() : impl_(new Impl) {}
// Defined here and not in the header because unique_ptr can delete an Impl only where the type is
// complete.
Hasher::~Hasher() = default;

// EVP_DigestInit_ex starts the context afresh, so nothing of an earlier call, even one that failed
// midway, enters this digest. An empty result means failure, since a real digest is 64 digits.
std::string Hasher::hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!impl_->ctx || !impl_->md || EVP_DigestInit_ex(impl_->ctx, impl_->md, nullptr) != 1 ||
        EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1 || EVP_DigestFinal_ex(impl_->ctx, digest, &n) != 1)
        return "";
    return hexOf(digest, n);
}

std::string sha256Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr) != 1) return "";
    return hexOf(digest, n);
}

bool hexBytes(const std::string& hex, std::string& bytes) {
    if (hex.size() != 64) return false;
    // From here on bytes is overwritten, even if a later character makes the call return false.
    bytes.assign(32, '\0');
    for (std::size_t i = 0; i < 64; ++i) {
        const char* p = std::strchr(kHex, hex[i]);
        // strchr also finds the terminating zero of the table, so a NUL character in hex gets a
        // non-null pointer and has to be refused by the second test.
        if (!p || !*p) return false;
        const int v = static_cast<int>(p - kHex);
        // Even positions set the high half and odd ones add the low half: "4f" gives 0x40 first,
        // then 0x40 | 15 = 0x4f.
        bytes[i / 2] = static_cast<char>(i % 2 ? (bytes[i / 2] | v) : v << 4);
    }
    return true;
}

bool sha256File(const std::string& path, std::string& hex, std::string& why) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; such a file is
    // then refused by the type check.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    struct stat st {};
    // Asked of the open descriptor, not of the path, so the file that is checked is the file that
    // is read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "is not a regular file";
        ::close(fd);
        return false;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    char buffer[65536];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal that interrupts the read is no error; the same piece is simply read again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0) break;
        ok = EVP_DigestUpdate(ctx, buffer, static_cast<std::size_t>(n)) == 1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (ok) ok = EVP_DigestFinal_ex(ctx, digest, &len) == 1;
    EVP_MD_CTX_free(ctx);
    ::close(fd);
    if (!ok) {
        // A failed read has already put its reason in why; a libcrypto failure has not.
        if (why.empty()) why = "libcrypto could not hash it";
        return false;
    }
    hex = hexOf(digest, len);
    return true;
}

std::string base64(const std::string& bytes) {
    // Four characters for each started group of three bytes, plus one for the zero that
    // EVP_EncodeBlock appends: 32 bytes need 4 * 11 + 1 = 45, and resize then drops the
    // terminator.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

bool unbase64(const std::string& text, std::string& bytes) {
    if (text.empty() || text.size() % 4 != 0) return false;
    bytes.assign(text.size() / 4 * 3 + 1, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&bytes[0]),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return false;
    // EVP_DecodeBlock counts the padding as bytes of zero.
    std::size_t size = static_cast<std::size_t>(n);
    // Each trailing '=' is one byte too many: 44 characters decode to 33 bytes, and one '=' leaves
    // the 32 that were encoded.
    if (text[text.size() - 1] == '=') --size;
    if (text[text.size() - 2] == '=') --size;
    bytes.resize(size);
    return true;
}

std::unique_ptr<SigningKey> SigningKey::load(const std::string& path, std::string& why) {
    Secret secret;
    if (!kxReadRegularFile(path, kMaxKeyFile, secret.text, why)) return nullptr;
    struct stat st {};
    // Tests the bits for other users only: mode 0640 passes, 0644 is refused.
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IROTH | S_IWOTH))) {
        why = "is open to every user of the machine; make it readable by the gateway's user only (chmod 600)";
        return nullptr;
    }
    EVP_PKEY* key = readPem(secret.text, true);
    if (!key) {
        why = "holds no unencrypted private key in PEM form (make one with: openssl genpkey -algorithm ed25519)";
        return nullptr;
    }
    if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        why = "holds a key that is not Ed25519 (make one with: openssl genpkey -algorithm ed25519)";
        return nullptr;
    }
    // The new object takes over the key, so it is freed by hand only on the failure path above.
    return std::unique_ptr<SigningKey>(new SigningKey(key));
}

SigningKey::~SigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string SigningKey::sign(const std::string& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return "";
    unsigned char sig[64];
    std::size_t n = sizeof sig;
    // No digest is named because Ed25519 hashes the message itself; for the same reason it needs
    // the one-shot EVP_DigestSign rather than a series of updates.
    const bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
                    EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(message.data()),
                                   message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok ? std::string(reinterpret_cast<char*>(sig), n) : "";
}

std::string SigningKey::publicKey() const { return rawPublicKey(key_); }

std::unique_ptr<VerifyingKey> VerifyingKey::load(const std::string& path, std::string& why) {
    Secret text;  // it may be the private key's file
    if (!kxReadRegularFile(path, kMaxKeyFile, text.text, why)) return nullptr;
    EVP_PKEY* key = readPem(text.text, false);
    // A file that is no public key PEM gets a second try as a private key, whose public half is
    // enough for verify.
    if (!key) key = readPem(text.text, true);
    if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        why = "holds no Ed25519 key in PEM form (openssl pkey -in KEY -pubout gives the public one)";
        return nullptr;
    }
    return std::unique_ptr<VerifyingKey>(new VerifyingKey(key));
}

// libcrypto accepts exactly 32 bytes for this key type, so another length gives null.
std::unique_ptr<VerifyingKey> VerifyingKey::fromRaw(const std::string& bytes) {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return key ? std::unique_ptr<VerifyingKey>(new VerifyingKey(key)) : nullptr;
}

VerifyingKey::~VerifyingKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

bool VerifyingKey::verify(const std::string& message, const std::string& signature) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return false;
    // Compared with 1 because EVP_DigestVerify answers 0 for a signature that does not match and
    // may answer a negative value for other errors, which a plain truth test would accept.
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
                    EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

std::string VerifyingKey::publicKey() const { return rawPublicKey(key_); }

}  // namespace records
