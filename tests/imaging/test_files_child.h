#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "imaging/parallel.h"

namespace pictra::test {

struct ChildResult
{
    int exitCode = -1; // -1 when the child did not exit normally
    long peakRssKb = 0; // the child's peak resident memory
    long startRssKb = 0; // this process's resident memory when the child started
};

// Resident memory of this process now, in kilobytes.
inline long currentRssKb()
{
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Runs body in a forked child (so that limits and memory peaks stay its own) and
// returns its exit code, which is body's result. The workers are at rest first: a lock a
// helper held at the fork would stay held in the child for ever.
inline ChildResult runInChild(const std::function<int()> &body)
{
    ChildResult result;
    pictra::imaging::waitForWorkers();
    std::fflush(nullptr);
    result.startRssKb = currentRssKb();
    const pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    if (pid < 0)
        return result;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return result;
    result.peakRssKb = usage.ru_maxrss;
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    return result;
}

} // namespace pictra::test
