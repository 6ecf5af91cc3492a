#pragma once

#include <atomic>
#include <memory>

namespace pictra::imaging {

// The stop asked of one job. Made when the job is queued, so that a stop asked before it
// starts is kept; copies share it, and any thread may ask or look.
class StopToken
{
public:
    StopToken()
        : m_flag(std::make_shared<std::atomic<bool>>(false))
    {}

    void requestStop() const { m_flag->store(true, std::memory_order_relaxed); }
    bool stopRequested() const { return m_flag->load(std::memory_order_relaxed); }
    // For the codecs' progress points, valid while a copy of the token lives.
    const std::atomic<bool> *flag() const { return m_flag.get(); }

private:
    std::shared_ptr<std::atomic<bool>> m_flag;
};

} // namespace pictra::imaging
