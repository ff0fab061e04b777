// SHA-256 and Ed25519 for the records store, from OpenSSL's libcrypto.
//
// The signing key is a secret: its file is read as a regular file of at most 64 KiB that other
// users cannot read, its content is wiped from memory once parsed, and no message ever carries
// any part of it (only the file's name and the reason).
#ifndef RECORDS_CRYPTO_H
#define RECORDS_CRYPTO_H

#include <memory>
#include <string>

namespace records {

// Lower-case hex of SHA-256 over `data`.
std::string sha256Hex(const std::string& data);
// The raw 32 bytes from 64 hex digits; false for anything else.
bool hexBytes(const std::string& hex, std::string& bytes);
// SHA-256 of the regular file `path`, read in pieces; false with the reason in `why`.
bool sha256File(const std::string& path, std::string& hex, std::string& why);

std::string base64(const std::string& bytes);
bool unbase64(const std::string& text, std::string& bytes);

// Reuses one digest context: the store hashes every record it reads when it verifies a chain.
class Hasher {
public:
    Hasher();
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;
    std::string hex(const std::string& data);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// An Ed25519 private key (PEM, unencrypted: a service cannot type a passphrase).
class SigningKey {
public:
    // Null with the reason in `why` when the file cannot be read, is readable by every user, or
    // holds no Ed25519 private key.
    static std::unique_ptr<SigningKey> load(const std::string& path, std::string& why);
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    // The signature (64 bytes) of `message`; "" when libcrypto fails.
    std::string sign(const std::string& message) const;
    // The 32 bytes of the public key.
    std::string publicKey() const;

private:
    explicit SigningKey(void* key) : key_(key) {}
    void* key_;  // EVP_PKEY
};

// An Ed25519 public key: from a PEM file (public or private key) or from its 32 bytes.
class VerifyingKey {
public:
    static std::unique_ptr<VerifyingKey> load(const std::string& path, std::string& why);
    static std::unique_ptr<VerifyingKey> fromRaw(const std::string& bytes);
    ~VerifyingKey();
    VerifyingKey(const VerifyingKey&) = delete;
    VerifyingKey& operator=(const VerifyingKey&) = delete;

    bool verify(const std::string& message, const std::string& signature) const;
    std::string publicKey() const;

private:
    explicit VerifyingKey(void* key) : key_(key) {}
    void* key_;  // EVP_PKEY
};

}  // namespace records

#endif
