// Finding and starting the game.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/child_process.h"

namespace ef {

// LaunchGame's refusal while the game it started last still runs. It names neither "game not found" nor
// "could not start the game", so the page offers no repair for it.
inline constexpr const char* kGameRunningMessage = "the game is already running — close it before starting it again";

// The running game as App keeps it.
struct GameProcess {
    std::shared_ptr<platform::ChildProcess> proc;
};

std::array<std::string, 2> gameExeCandidates(const std::string& installDir);
// The first candidate that exists and, with links followed, is a regular file; "" when none.
std::string detectGameExe(const std::string& installDir);
// Finds the game and starts it with the launch arguments split at white space.
Result<std::shared_ptr<GameProcess>> startGame(const std::string& installDir, const std::string& launchArgs);
// Blocks until the game has ended; the code for "game-exited" (0 unless it ended with a non-zero code).
uint32_t waitGameExitCode(GameProcess& g);

#ifndef _WIN32
// The message when a Windows game meets a system without Wine; it names what to install, and it is not one
// of the texts for which the page offers a repair.
inline constexpr const char* kNoWineMessage = "the game needs Wine to run on Linux: install the wine package";
// Whether the file is a Windows program: an MZ header whose e_lfanew leads to a PE signature.
bool isWindowsProgram(const std::string& path);
// The Wine prefix of one install directory: $XDG_DATA_HOME (else ~/.local/share)/Emberfield/prefixes/<the
// install record's name>.
Result<std::string> winePrefixDir(const std::string& installDir);
// The first executable regular file called `name` in the folders of $PATH; "" when there is none.
std::string findOnPath(const std::string& name);
#endif

}  // namespace ef
