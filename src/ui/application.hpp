#pragma once

namespace mivora::ui {

// The program: starts the toolkit, builds the first state, shows the window and runs until it
// is closed. Returns the process's exit status.
int run_application(int argc, char** argv);

} // namespace mivora::ui
