// Finding and starting the game.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/child_process.h"

namespace ef {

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

}  // namespace ef
