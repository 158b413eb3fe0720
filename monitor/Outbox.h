#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace monitor {

// Events made during a call, handed to their handlers once the call is done, so that a
// handler never runs in the middle of the state change that made its event. A handler may
// call back in and post more: the dispatch under way hands those out too, in order, and a
// dispatch asked for from inside a handler does nothing of its own.
template <typename Event> class Outbox
{
public:
    template <typename... Args> Event& post(Args&&... args)
    {
        return m_events.emplace_back(std::forward<Args>(args)...);
    }

    // Hands every event posted, and every one posted meanwhile, to handle(const Event&).
    template <typename Handler> void dispatch(Handler&& handle)
    {
        if (m_dispatching)
            return;
        m_dispatching = true;
        struct Reset
        {
            Outbox* self;
            ~Reset()
            {
                self->m_events.clear();
                self->m_dispatching = false;
            }
        } reset{this};
        // By index, and each moved out first: a handler's post may move the vector.
        for (std::size_t i = 0; i < m_events.size(); ++i) {
            const Event event = std::move(m_events[i]);
            handle(event);
        }
    }

private:
    std::vector<Event> m_events;
    bool m_dispatching = false;
};

} // namespace monitor
