#pragma once
// Coroutines for the controller's asynchronous steps. A Task is lazy: it runs when awaited or spawned,
// and it resumes only from main-loop callbacks, so all of its code runs on the main thread.
// Destroying a Task destroys its frame, and with it the awaiter it is suspended on, which cancels
// the pending timer or request: nothing can resume a coroutine whose owner is gone.
#include <coroutine>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <utility>

#include "platform/event_loop.h"
#include "platform/http.h"

namespace orvek {

namespace detail {

struct PromiseBase {
    std::coroutine_handle<> continuation;
    void (*onDetachedDone)(void* context, std::coroutine_handle<> self) = nullptr;
    void* detachedContext = nullptr;

    std::suspend_always initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class Promise>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
            PromiseBase& p = self.promise();
            if (p.continuation) return p.continuation;
            if (p.onDetachedDone) p.onDetachedDone(p.detachedContext, self);  // destroys the frame
            return std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    // Errors are values in this program; an exception here is a bug, and it must not vanish.
    void unhandled_exception() noexcept { std::terminate(); }
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
public:
    struct promise_type : detail::PromiseBase {
        std::optional<T> value;
        Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
        void return_value(T v) { value.emplace(std::move(v)); }
    };

    Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) { reset(); h_ = std::exchange(other.h_, {}); }
        return *this;
    }
    Task(const Task&) = delete;
    ~Task() { reset(); }

    auto operator co_await() && noexcept {
        struct Awaiter {
            std::coroutine_handle<promise_type> h;
            bool await_ready() noexcept { return false; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
                h.promise().continuation = caller;
                return h;
            }
            T await_resume() { return std::move(*h.promise().value); }
        };
        return Awaiter{h_};
    }

private:
    explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
    void reset() { if (h_) std::exchange(h_, {}).destroy(); }
    std::coroutine_handle<promise_type> h_;
};

template <>
class [[nodiscard]] Task<void> {
public:
    struct promise_type : detail::PromiseBase {
        Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
        void return_void() {}
    };

    Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) { reset(); h_ = std::exchange(other.h_, {}); }
        return *this;
    }
    Task(const Task&) = delete;
    ~Task() { reset(); }

    auto operator co_await() && noexcept {
        struct Awaiter {
            std::coroutine_handle<promise_type> h;
            bool await_ready() noexcept { return false; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
                h.promise().continuation = caller;
                return h;
            }
            void await_resume() noexcept {}
        };
        return Awaiter{h_};
    }

    std::coroutine_handle<promise_type> release() { return std::exchange(h_, {}); }

private:
    explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
    void reset() { if (h_) std::exchange(h_, {}).destroy(); }
    std::coroutine_handle<promise_type> h_;
};

// Owns the coroutines started on the loop. A started coroutine runs after the current work has
// returned and frees itself when it ends; whatever is still suspended dies with the scope.
class TaskScope {
public:
    explicit TaskScope(platform::EventLoop& loop) : loop_(loop) {}
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;
    ~TaskScope() {
        alive_.reset();
        for (Slot& slot : running_) slot.handle.destroy();
    }

    void spawn(Task<void> task) {
        auto h = task.release();
        auto slot = running_.insert(running_.end(), Slot{h, this, {}});
        slot->self = slot;
        h.promise().detachedContext = &*slot;
        h.promise().onDetachedDone = [](void* context, std::coroutine_handle<> self) {
            auto* done = static_cast<Slot*>(context);
            done->scope->running_.erase(done->self);
            self.destroy();
        };
        std::weak_ptr<bool> alive = alive_;
        loop_.post([alive, h] {
            if (alive.lock()) h.resume();
        });
    }

    std::size_t size() const { return running_.size(); }

private:
    struct Slot {
        std::coroutine_handle<> handle;
        TaskScope* scope;
        std::list<Slot>::iterator self;
    };
    platform::EventLoop& loop_;
    std::list<Slot> running_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// co_await sleepFor(loop, d): resumes on the loop after `d`.
class SleepAwaiter {
public:
    SleepAwaiter(platform::EventLoop& loop, Duration delay) : loop_(loop), delay_(delay) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        timer_ = loop_.schedule(delay_, false, [h] { h.resume(); });
    }
    void await_resume() noexcept {}

private:
    platform::EventLoop& loop_;
    Duration delay_;
    std::unique_ptr<platform::Timer> timer_;
};

inline SleepAwaiter sleepFor(platform::EventLoop& loop, Duration delay) { return {loop, delay}; }

// co_await send(http, request): resumes on the loop with the reply or the transport error.
class HttpAwaiter {
public:
    HttpAwaiter(platform::HttpClient& client, platform::HttpRequest request)
        : client_(client), request_(std::move(request)) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        pending_ = client_.send(std::move(request_), [this, h](Result<platform::HttpResponse> r) {
            result_.emplace(std::move(r));
            h.resume();
        });
    }
    Result<platform::HttpResponse> await_resume() { return std::move(*result_); }

private:
    platform::HttpClient& client_;
    platform::HttpRequest request_;
    std::optional<Result<platform::HttpResponse>> result_;
    std::unique_ptr<platform::PendingRequest> pending_;
};

inline HttpAwaiter send(platform::HttpClient& client, platform::HttpRequest request) {
    return {client, std::move(request)};
}

}  // namespace orvek
