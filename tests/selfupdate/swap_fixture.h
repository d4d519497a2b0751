// The folder of an in-process swap, shared by the swap tests of both systems: the launcher, the staged new
// build beside it, the name the old build moves to, and the update log.
#pragma once

#include <string>

#include "support/temp_dir.h"

namespace ef::test {

struct SwapFolder {
    TempDir d;
    std::string exe = d.sub("Emberfield.exe");
    std::string staged = d.sub(".Emberfield.exe.update");
    std::string old = d.sub(".Emberfield.exe.old");
    std::string log = d.sub("launcher-update.log");
    SwapFolder() {
        writeFile(exe, "old launcher");
        writeFile(staged, "new launcher");
    }
};

}  // namespace ef::test
