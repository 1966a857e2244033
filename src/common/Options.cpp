/*
 * Holds one record; Use copies its string pointers, not the strings.
 */
#include "common/Options.h"

RunOptions Options::s_current;

const RunOptions& Options::Current()
{
    return s_current;
}

void Options::Use(const RunOptions& options)
{
    s_current = options;
}
