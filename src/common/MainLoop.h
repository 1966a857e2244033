// Waiting on the default main context, the same for the wizard's toolkit and
// the console modes, where no main loop runs and callers pump events themselves.
//
// Main thread only. FlushEvents dispatches what is ready and never blocks;
// WaitForEvents blocks until the next event and dispatches it.
#pragma once

void FlushEvents();
void WaitForEvents();
