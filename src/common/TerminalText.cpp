#include "common/TerminalText.h"

#include <glib.h>

static const char kReplacement = '?';

static bool IsC0OrDelete(unsigned char byte)
{
    return (byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7f;
}

static bool IsC1Byte(unsigned char byte)
{
    return byte >= 0x80 && byte <= 0x9f;
}

// In UTF-8, U+0080..U+009F are 0xC2 followed by 0x80..0x9F. A text that is
// not UTF-8 is read by an 8-bit terminal, where each of those bytes is a C1
// control of its own.
std::string TerminalSafeText(const char* text)
{
    const bool utf8 = g_utf8_validate(text, -1, nullptr);
    std::string safe;
    for (const unsigned char* at = reinterpret_cast<const unsigned char*>(text); *at; ++at) {
        if (IsC0OrDelete(*at) || (!utf8 && IsC1Byte(*at))) {
            safe += kReplacement;
        } else if (utf8 && at[0] == 0xc2 && IsC1Byte(at[1])) {
            safe += kReplacement;
            ++at;
        } else {
            safe += static_cast<char>(*at);
        }
    }
    return safe;
}
