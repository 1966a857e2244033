/*
 * Wraps one libcrypto context; a failed step clears usable, after which updates are ignored and
 * the text stays empty until a Reset succeeds.
 */
#include "download/Sha256Digest.h"

#include <glib.h>

Sha256Digest::Sha256Digest() : context(EVP_MD_CTX_new()), usable(false)
{
    Reset();
}

Sha256Digest::~Sha256Digest()
{
    EVP_MD_CTX_free(context);
}

void Sha256Digest::Update(const void* data, size_t length)
{
    if (usable && EVP_DigestUpdate(context, data, length) != 1)
        usable = false;
}

void Sha256Digest::Reset()
{
    usable = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
}

std::string Sha256Digest::HexSoFar() const
{
    if (!usable)
        return "";
    // Finalizing ends a context, so it is done on a copy and the original can take more bytes.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool done = copy && EVP_MD_CTX_copy_ex(copy, context) == 1 && EVP_DigestFinal_ex(copy, digest, &length) == 1;
    EVP_MD_CTX_free(copy);
    if (!done)
        return "";
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0x3f gives '3', then 'f'.
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0xf];
    }
    return text;
}
