// What the back end may ask of the desktop shell once it has started. Code below the app layer only
// sees this interface; it is absent until the shell's start-up hook has run.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_rules.h"

namespace ef {

class EventSink {
public:
    virtual ~EventSink() = default;
    // Sends one named event with one payload value to the page.
    virtual void emitEvent(std::string_view name, const Json& payload) = 0;
};

class ShellContext : public EventSink {
public:
    // Shows the main window, restoring it when minimised.
    virtual void showWindow() = 0;
    // Ends the shell's run; the process then exits with code 0.
    virtual void quit() = 0;
    // Native folder picker starting in `startDir`; "" when the user cancels.
    virtual Result<std::string> pickDirectory(const std::string& startDir) = 0;
};

}  // namespace ef
