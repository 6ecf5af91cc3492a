#pragma once

#include "app/background.h"

#include <QString>
#include <QStringList>

#include <memory>

namespace pictra::test {

// A photo loader that waits at a latch: each read blocks until the latch opens, then
// reads the whole photo. It records the paths it was asked for and whether every read ran
// off the thread that made the latch. Opened when it is destroyed, so no worker is left
// waiting.
class LatchLoader
{
public:
    LatchLoader();
    ~LatchLoader();
    LatchLoader(const LatchLoader &) = delete;
    LatchLoader &operator=(const LatchLoader &) = delete;

    PhotoLoader loader() const;
    void open();
    // Waits (with events going on) until count reads have reached the latch; false after
    // timeoutMs.
    bool waitForReads(int count, int timeoutMs = 10000) const;
    // Paths asked for so far, in order.
    QStringList paths() const;
    // No read ran on the thread that made the latch.
    bool allOffThisThread() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace pictra::test
