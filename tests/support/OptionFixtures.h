// Tests hand the run its options as main does, one field changed at a time.
#pragma once

#include "common/Options.h"

// The run's options from now on: the current ones with field set to value.
template <typename Field, typename Value>
void UseOption(Field RunOptions::*field, Value value)
{
    RunOptions options = Options::Current();
    options.*field = value;
    Options::Use(options);
}
