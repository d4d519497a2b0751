// Hands work to the shell's user-interface thread (the GTK main loop).
#pragma once

#include <functional>

namespace ef::gtkshell {

// Runs `fn` on the UI thread: at once when called there, otherwise queued on its main loop.
void onUi(std::function<void()> fn);
// Whether the calling thread is the UI thread.
bool onUiThread();

}  // namespace ef::gtkshell
