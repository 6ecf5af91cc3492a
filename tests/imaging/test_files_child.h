#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QThread>

#include <chrono>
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

// Whether a thread of a pool (ours or Qt's own) is still in this process. A joined pool
// thread goes on running its exit (glib frees its thread caches under a lock then) until
// the system lists it no more.
inline bool poolThreadLeft()
{
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (!comm.open(QIODevice::ReadOnly))
            continue;
        const QByteArray name = comm.readAll().trimmed();
        if (name == "pictra-imaging" || name.startsWith("Thread (pooled"))
            return true;
    }
    return false;
}

// Runs body in a forked child (so that limits and memory peaks stay its own) and
// returns its exit code, which is body's result. The workers are at rest first: a lock a
// helper held at the fork would stay held in the child for ever.
inline ChildResult runInChild(const std::function<int()> &body)
{
    ChildResult result;
    pictra::imaging::waitForWorkers();
    // A lock a thread held at the fork stays held in the child: wait for the threads' own
    // ends too, 5 s at most.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (poolThreadLeft() && std::chrono::steady_clock::now() < until)
        QThread::msleep(1);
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
