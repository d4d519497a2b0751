/*
 * Spreads cancellation down a tree of shared states. Contexts own their state, while a parent
 * holds only weak links to its children, so a child that is no longer used can go away before its
 * parent.
 */
#include "core/context.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace ef {

struct Context::State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::vector<std::weak_ptr<State>> children;

    // The children are taken out under the lock but cancelled after its release, so no two states
    // are locked at once. A second call finds done set and returns.
    void cancel() {
        std::vector<std::weak_ptr<State>> kids;
        {
            std::lock_guard lk(mu);
            if (done) return;
            done = true;
            kids.swap(children);
        }
        cv.notify_all();
        for (auto& w : kids)
            if (auto c = w.lock()) c->cancel();
    }
};

Context Context::background() {
    // A null state never ends.
    return Context(std::shared_ptr<State>());
}

std::pair<Context, std::function<void()>> Context::withCancel(const Context& parent) {
    auto s = std::make_shared<State>();
    if (parent.state_) {
        bool parentDone;
        {
            // Checking and registering under one lock leaves no gap: either the parent's cancel
            // finds the child, or the child sees that the parent has ended and is cancelled below.
            std::lock_guard lk(parent.state_->mu);
            parentDone = parent.state_->done;
            if (!parentDone) {
                auto& kids = parent.state_->children;
                // Drop children that have gone away so a long-lived parent does not grow without end.
                std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
                kids.push_back(s);
            }
        }
        if (parentDone) s->cancel();
    }
    // The cancel function does not keep the state alive; once the state is gone, calling it does
    // nothing.
    std::weak_ptr<State> weak = s;
    return {Context(s), [weak] {
                if (auto p = weak.lock()) p->cancel();
            }};
}

bool Context::cancelled() const {
    if (!state_) return false;
    std::lock_guard lk(state_->mu);
    return state_->done;
}

bool Context::waitFor(std::chrono::milliseconds d) const {
    if (!state_) {
        std::this_thread::sleep_for(d);
        return false;
    }
    std::unique_lock lk(state_->mu);
    // The predicate is checked before waiting and after each wake-up, so an ended context returns
    // at once and a spurious wake-up does not count.
    return state_->cv.wait_for(lk, d, [&] { return state_->done; });
}

Error Context::err() const { return cancelledError("context canceled"); }

}  // namespace ef
