// Bounded event handling for in-process tests: the main context is run the way
// the installer's main thread runs it, but never longer than a test allows, so
// a handler that never comes fails the test instead of hanging it.
#pragma once

#include <glib.h>

#include <functional>

namespace testing_support {

// Dispatches what is ready now; never blocks.
void DrainEvents();

// Dispatches events until done() holds or the seconds pass; returns done().
bool PumpUntil(const std::function<bool()>& done, double seconds = 5);

// Dispatches events for the given time (what is ready at least once).
void PumpFor(double seconds);

// Expects FlushEvents to dispatch what is ready and not to wait for a source
// that is not due yet.
void ExpectFlushDispatchesReadyWorkOnly();

} // namespace testing_support
