/*
 * Parses minisign public keys and signatures and decides whether a component list may be used,
 * giving the answer as a cause in words, empty when the list is good. LoadTrustedKeys has to run
 * first: it starts libsodium and fills s_keys, which the lookups and checks then read. Check
 * parses the signature text, finds the key by its id, verifies the list and then the trusted
 * comment with that key, and looks at the expiry last. Base64 is decoded to raw bytes held in
 * std::string, so lengths are checked before anything is cut out of them.
 */
#include "catalogue/ListSignature.h"

#include <glib.h>
#include <sodium.h>

#include <cstring>
#include <vector>

#include "common/Options.h"
#include "common/Resources.h"

const char* const ListSignature::kNotSigned = "not signed by a trusted key";
const char* const ListSignature::kMismatch = "signature does not match";
static const char* const kExpiredFormat = "expired on %s";
static const char* const kUnusableKeyFormat = "Could not use trusted key '%s': not a minisign public key";
static const char* const kSignatureSuffix = ".minisig";
static const char* const kUntrustedPrefix = "untrusted comment:";
static const char* const kTrustedPrefix = "trusted comment: ";
static const char* const kExpiresTag = "expires:";

// The layouts minisign writes, in bytes once the base64 is decoded.
static const size_t kKeyIdBytes = 8;
// With libsodium's Ed25519 sizes a key is 2 + 8 + 32 = 42 bytes and a signature 2 + 8 + 64 = 74.
static const size_t kPublicKeyBytes = 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES;
static const size_t kSignatureBytes = 2 + kKeyIdBytes + crypto_sign_BYTES;

struct TrustedKey {
    unsigned char id[kKeyIdBytes];
    unsigned char key[crypto_sign_PUBLICKEYBYTES];
};
// Emptied and refilled by LoadTrustedKeys, so a pointer from KeyWithId holds only until the next
// load.
static std::vector<TrustedKey> s_keys;

// Text that ends in a newline yields one empty string more at the end: "a\nb\n" gives "a", "b" and
// "". Callers skip it or ask for a minimum count.
static std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    gchar** split = g_strsplit(text.c_str(), "\n", -1);
    for (gchar** line = split; *line; ++line) {
        g_strchomp(*line); // CRLF files, trailing blanks
        lines.push_back(*line);
    }
    g_strfreev(split);
    return lines;
}

// GLib's decoder skips characters outside the alphabet and reports no error, so callers judge the
// result by its length. The explicit length keeps zero bytes in the data.
static std::string Decoded(const std::string& line)
{
    gsize length = 0;
    guchar* bytes = g_base64_decode(line.c_str(), &length);
    std::string decoded(reinterpret_cast<const char*>(bytes), length);
    g_free(bytes);
    return decoded;
}

// Every public key of a text: one or more key files one after another, each an
// untrusted comment line and a base64 line of "Ed", the key id and the key.
static size_t AddKeys(const std::string& text)
{
    size_t added = 0;
    for (const std::string& line : Lines(text)) {
        if (line.empty() || g_str_has_prefix(line.c_str(), kUntrustedPrefix))
            continue;
        const std::string bytes = Decoded(line);
        // A line that is no key is passed over, not refused; the caller learns of it only through
        // the count.
        if (bytes.size() != kPublicKeyBytes || bytes.compare(0, 2, "Ed") != 0)
            continue;
        TrustedKey key;
        memcpy(key.id, bytes.data() + 2, kKeyIdBytes);
        memcpy(key.key, bytes.data() + 2 + kKeyIdBytes, sizeof key.key);
        s_keys.push_back(key);
        ++added;
    }
    return added;
}

bool ListSignature::LoadTrustedKeys(std::string& message)
{
    s_keys.clear();
    // sodium_init returns 1 when the library was already started, so a repeated load is no
    // failure.
    if (sodium_init() < 0) {
        message = "Could not start libsodium";
        return false;
    }
    // The count is ignored here, as a build may carry no keys; a file named by the option must
    // yield at least one.
    AddKeys(g_TrustedKeys);
    for (gchar** path = Options::Current().trustedKeys; path && *path; ++path) {
        g_autofree char* text = nullptr;
        gsize length = 0;
        if (!g_file_get_contents(*path, &text, &length, nullptr) || AddKeys(std::string(text, length)) == 0) {
            g_autofree char* line = g_strdup_printf(kUnusableKeyFormat, *path);
            message = line;
            return false;
        }
    }
    return true;
}

bool ListSignature::AnyKeyTrusted()
{
    return !s_keys.empty();
}

std::string ListSignature::SignatureName(const char* list)
{
    return std::string(list) + kSignatureSuffix;
}

// What a .minisig file holds once parsed.
struct ParsedSignature {
    std::string algorithm;
    std::string keyId;
    std::string signature;
    std::string trustedComment;
    std::string globalSignature;
};

// Lines: the untrusted comment, the signature, the trusted comment, the global signature.
static bool Parse(const std::string& text, ParsedSignature& parsed)
{
    const std::vector<std::string> lines = Lines(text);
    // Lines after the fourth are ignored, among them the empty one after a final newline.
    if (lines.size() < 4 || !g_str_has_prefix(lines[0].c_str(), kUntrustedPrefix) ||
        !g_str_has_prefix(lines[2].c_str(), kTrustedPrefix))
        return false;
    const std::string bytes = Decoded(lines[1]);
    parsed.globalSignature = Decoded(lines[3]);
    // libsodium takes a signature without a length and reads crypto_sign_BYTES from it, so both
    // sizes must be right before Verifies sees them.
    if (bytes.size() != kSignatureBytes || parsed.globalSignature.size() != crypto_sign_BYTES)
        return false;
    parsed.algorithm = bytes.substr(0, 2);
    parsed.keyId = bytes.substr(2, kKeyIdBytes);
    parsed.signature = bytes.substr(2 + kKeyIdBytes);
    parsed.trustedComment = lines[2].substr(strlen(kTrustedPrefix));
    return parsed.algorithm == "ED" || parsed.algorithm == "Ed";
}

// The id only picks the key and proves nothing; if two keys share an id, the first one loaded is
// used.
static const TrustedKey* KeyWithId(const std::string& id)
{
    for (const TrustedKey& key : s_keys) {
        if (memcmp(key.id, id.data(), kKeyIdBytes) == 0)
            return &key;
    }
    return nullptr;
}

static bool Verifies(const std::string& signature, const std::string& message, const TrustedKey& key)
{
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                       key.key) == 0;
}

// "ED" signs the BLAKE2b-512 of the file (minisign's default), "Ed" the file itself.
static bool SignsTheList(const ParsedSignature& parsed, const std::string& list, const TrustedKey& key)
{
    if (parsed.algorithm == "Ed")
        return Verifies(parsed.signature, list, key);
    // The maximum size is 64 bytes, which is the 512-bit digest; the null key of length 0 makes it
    // a plain hash.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(list.data()), list.size(),
                       nullptr, 0);
    return Verifies(parsed.signature, std::string(reinterpret_cast<const char*>(digest), sizeof digest), key);
}

// The time of an "expires:SECONDS" word of the trusted comment; -1 without one.
static gint64 ExpiryOf(const std::string& comment)
{
    // The tag counts only at the start or after white space, and the first one with a number wins:
    // "noexpires:5 expires:soon expires:90" gives 90.
    for (size_t at = comment.find(kExpiresTag); at != std::string::npos; at = comment.find(kExpiresTag, at + 1)) {
        if (at > 0 && !g_ascii_isspace(comment[at - 1]))
            continue;
        const char* digits = comment.c_str() + at + strlen(kExpiresTag);
        char* end = nullptr;
        const gint64 seconds = g_ascii_strtoll(digits, &end, 10);
        if (end != digits)
            return seconds;
    }
    return -1;
}

static std::string ExpiryText(gint64 seconds)
{
    g_autoptr(GDateTime) when = g_date_time_new_from_unix_utc(seconds);
    // GLib gives null for a time beyond the years it can represent; the message then shows "?".
    g_autofree char* date = when ? g_date_time_format(when, "%Y-%m-%d %H:%M:%S UTC") : g_strdup("?");
    g_autofree char* text = g_strdup_printf(kExpiredFormat, date);
    return text;
}

std::string ListSignature::Check(const std::string& list, const std::string& signature)
{
    ParsedSignature parsed;
    if (!Parse(signature, parsed))
        return kNotSigned;
    const TrustedKey* key = KeyWithId(parsed.keyId);
    if (!key)
        return kNotSigned;
    // The global signature covers the trusted comment, expiry and all.
    const std::string signedComment = parsed.signature + parsed.trustedComment;
    if (!SignsTheList(parsed, list, *key) || !Verifies(parsed.globalSignature, signedComment, *key))
        return kMismatch;
    // The expiry is read only after the global signature has held, since until then the comment
    // could say anything.
    const gint64 expiry = ExpiryOf(parsed.trustedComment);
    // The clock is in microseconds, hence the division; a list counts as expired from the very
    // second named.
    if (expiry >= 0 && expiry <= g_get_real_time() / G_USEC_PER_SEC)
        return ExpiryText(expiry);
    return "";
}
