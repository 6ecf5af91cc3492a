#pragma once

#include "imaging/result.h"

#include <atomic>
#include <functional>

namespace pictra::imaging::detail {

// Forwards whole, rising percentages of one load or save to the caller's callback and
// tells the codec whether to go on.
class Progress
{
public:
    // abortFlag may be set from any thread; the callback runs on the thread that decodes.
    Progress(const std::function<void(int)> *callback, const std::atomic<bool> *abortFlag)
        : m_callback(callback)
        , m_abort(abortFlag)
    {}

    // Reports percent (clamped to 0..100) when it is higher than the last report; false
    // when an abort has been requested, so the caller stops.
    bool report(int percent)
    {
        percent = percent < 0 ? 0 : (percent > 100 ? 100 : percent);
        if (percent > m_last) {
            m_last = percent;
            if (m_callback && *m_callback)
                (*m_callback)(percent);
        }
        return !aborted();
    }

    // Reports done parts of total parts, scaled into [from, to].
    bool reportPart(long long done, long long total, int from, int to)
    {
        if (total <= 0)
            return report(from);
        return report(from + int((to - from) * done / total));
    }

    bool aborted() const { return m_abort && m_abort->load(std::memory_order_relaxed); }

private:
    const std::function<void(int)> *m_callback;
    const std::atomic<bool> *m_abort;
    int m_last = -1;
};

inline Failure abortedFailure()
{
    return fail(QStringLiteral("aborted"));
}

inline Failure outOfMemoryFailure()
{
    return Failure{QStringLiteral("out of memory"), 0, true};
}

} // namespace pictra::imaging::detail
