// Texts as they may reach a terminal or a log. A title, a URL or a server's
// text can hold control characters that a terminal acts on (set its title,
// move the cursor, recolour or erase what is shown); each becomes '?': C0 but
// newline and tab, DEL, and C1 (U+0080..U+009F in a UTF-8 text, the bytes
// 0x80..0x9F in a text that is not UTF-8). Everything else is kept as it is.
//
// Any thread; nothing here keeps state.
#pragma once

#include <string>

std::string TerminalSafeText(const char* text);
