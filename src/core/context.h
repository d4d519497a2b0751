// Cancellation: a context that a cancel function ends, with a parent whose cancel reaches its children.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "core/error.h"

namespace ef {

class Context {
public:
    // A context that is never cancelled.
    static Context background();
    // A child of `parent`, cancelled by the returned function or when the parent is cancelled.
    static std::pair<Context, std::function<void()>> withCancel(const Context& parent);

    Context() : Context(background()) {}

    bool cancelled() const;
    // Waits up to `d`; returns true as soon as the context is cancelled, false when the time passed.
    bool waitFor(std::chrono::milliseconds d) const;
    // The context's own error once it has ended: "context canceled" (kind Cancelled).
    Error err() const;
    bool sameAs(const Context& other) const { return state_ == other.state_; }

    struct State;

private:
    explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

}  // namespace ef
