// How a path is shown inside a command line the user may paste into a shell.
// A path the shell takes as one word, unchanged, is shown as it is (scripts
// read the plain form); any other goes in double quotes, the characters that
// stay special there escaped, so that the shell reads back exactly the path.
// A leading "~/" or "~user/" stays outside the quotes: the shell then expands
// it as the user typed it. Any thread; the result is newly allocated.
#pragma once

#include <glib.h>

char* ShellWord(const char* path);
