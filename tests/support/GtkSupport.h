// Toolkit support for the in-process wizard tests: GTK on the suite's display,
// with every critical and warning of the toolkit fatal, so a mistyped widget id
// or a wrong cast fails the test that made it; and a GTK main loop to run a
// handler inside, as the wizard runs it.
#pragma once

#include <glib.h>

#include <functional>

namespace testing_support {

// True once GTK is initialised on the display the suite runs under (Xvfb).
bool InitGtkForTests();

// Runs action from inside a GTK main loop started here, as a handler runs in the
// wizard. True when something called gtk_main_quit before the seconds passed.
bool RunInsideMainLoop(const std::function<void()>& action, guint seconds = 10);

} // namespace testing_support
