#include "console/ShellWord.h"

#include <cstring>

// Bytes that no shell splits on or expands anywhere in a word; bytes of
// non-ASCII characters are letters to it.
static bool IsPlainByte(unsigned char c)
{
    return g_ascii_isalnum(c) || c >= 0x80 || strchr("_-./+,:@%^=", c) != nullptr;
}

static bool IsPlain(const char* text)
{
    for (const char* c = text; *c; ++c) {
        if (!IsPlainByte(static_cast<unsigned char>(*c)))
            return false;
    }
    return true;
}

// The length of a "~" or "~user" that starts the path together with the slash
// after it, which must stay unquoted for the shell to expand it; 0 without one.
static size_t HomePrefixLength(const char* path)
{
    if (path[0] != '~')
        return 0;
    const char* slash = strchr(path, '/');
    const size_t length = slash ? size_t(slash - path) + 1 : strlen(path);
    g_autofree char* user = g_strndup(path + 1, length - 1);
    return IsPlain(user) ? length : 0;
}

// Inside double quotes, $ ` " and \ keep their meaning unless escaped; an
// interactive shell expands ! even there, and keeps the backslash of \!, so
// it is written outside the quotes.
static void AppendDoubleQuoted(GString* word, const char* text)
{
    g_string_append_c(word, '"');
    for (const char* c = text; *c; ++c) {
        if (*c == '!') {
            g_string_append(word, "\"\\!\"");
            continue;
        }
        if (strchr("$`\"\\", *c))
            g_string_append_c(word, '\\');
        g_string_append_c(word, *c);
    }
    g_string_append_c(word, '"');
}

char* ShellWord(const char* path)
{
    const size_t prefix = HomePrefixLength(path);
    if (IsPlain(path + prefix))
        return g_strdup(path);
    GString* word = g_string_new_len(path, prefix);
    AppendDoubleQuoted(word, path + prefix);
    return g_string_free(word, FALSE);
}
