/* Stands in for the game: records how it was started in $EF_FAKE_GAME_LOG, waits while the file named
 * by --hold=PATH exists, and exits with the code given by --exit=N. */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    int code = 0;
    const char* hold = NULL;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--exit=", 7) == 0) code = atoi(argv[i] + 7);
        if (strncmp(argv[i], "--hold=", 7) == 0) hold = argv[i] + 7;
    }
    const char* logPath = getenv("EF_FAKE_GAME_LOG");
    if (logPath && *logPath) {
        FILE* f = fopen(logPath, "a");
        if (f) {
            char cwd[PATH_MAX] = "";
            char in[PATH_MAX] = "", out[PATH_MAX] = "", err[PATH_MAX] = "";
            if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
            ssize_t n;
            if ((n = readlink("/proc/self/fd/0", in, sizeof in - 1)) > 0) in[n] = 0;
            if ((n = readlink("/proc/self/fd/1", out, sizeof out - 1)) > 0) out[n] = 0;
            if ((n = readlink("/proc/self/fd/2", err, sizeof err - 1)) > 0) err[n] = 0;
            fprintf(f, "pid=%d\ncwd=%s\nstdio=%s|%s|%s\nargc=%d\n", (int)getpid(), cwd, in, out, err, argc - 1);
            for (int i = 1; i < argc; ++i) fprintf(f, "arg=[%s]\n", argv[i]);
            fprintf(f, "end\n");
            fclose(f);
        }
    }
    while (hold && access(hold, F_OK) == 0) usleep(10000);
    return code;
}
