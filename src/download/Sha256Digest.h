// A SHA-256 that grows with the bytes fed to it, beside a package's MD5, with
// libcrypto's implementation (which uses the processor's SHA instructions).
//
// One thread at a time; HexSoFar leaves the digest open for more bytes. A
// digest whose context could not be made reports an empty text, which matches
// no expected digest.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <string>

class Sha256Digest {
public:
    Sha256Digest();
    ~Sha256Digest();
    Sha256Digest(const Sha256Digest&) = delete;
    Sha256Digest& operator=(const Sha256Digest&) = delete;

    void Update(const void* data, size_t length);
    // Begins again, as if no byte had been fed.
    void Reset();
    // The digest of the bytes so far, 64 lower-case hex digits.
    std::string HexSoFar() const;

private:
    EVP_MD_CTX* context;
    bool usable;
};
