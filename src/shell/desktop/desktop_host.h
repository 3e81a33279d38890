// The desktop window host: a GTK 3 window with a WebKitGTK view of the
// embedded page (served over app://), the application menu, the About box
// and native dialogs. Only the GTK main thread touches the toolkit; every
// other thread hands work to it through the main context.
#pragma once

namespace quillstow::shell::desktop {

// Runs the window until the application quits; the process's exit status.
// restart is set when an installed update asked for a restart.
int run(int argc, char** argv, bool& restart);

}  // namespace quillstow::shell::desktop
