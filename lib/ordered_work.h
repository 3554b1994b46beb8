// Ordered work: blocks of work done beside the caller by a few helper
// threads, and taken back by the caller in the order in which it submitted
// them.
//
// Each submitted block is worked once: by a helper that took it, or, when no
// helper has taken it by the time the caller waits for it, by the caller
// itself, in take(). A caller that gets no thread (a limit on processes)
// thus still gets every block worked, on its own thread. An exception that
// the work raises is kept with its block and raised again by the take() that
// gives that block back. However the caller leaves (also through an
// exception of its own), the destructor drops the blocks that no helper has
// begun and joins the helpers, which end with the block in hand: no work
// runs once it has returned.
//
// The blocks belong to the caller. Between submit() and the take() that gives
// a block back, the block is the work's: the caller does not touch it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace lib {

namespace detail {

// The untyped core of OrderedWork.
class OrderedWorkCore {
public:
    using Call = void (*)(void* work, void* block);
    OrderedWorkCore(void* work, Call call) : work_(work), call_(call) {}
    ~OrderedWorkCore();
    OrderedWorkCore(const OrderedWorkCore&) = delete;
    OrderedWorkCore& operator=(const OrderedWorkCore&) = delete;

    unsigned start_helpers(unsigned n);
    void submit(void* block);
    void* take(bool wait);
    std::size_t pending() const { return tickets_.size(); }

private:
    struct Ticket {
        explicit Ticket(void* b) : block(b) {}
        void* block;
        std::atomic<bool> done{false};  // set under m_
        std::exception_ptr error;
    };
    // The oldest block that nobody works yet; with wait, until one comes or
    // the work is closed.
    Ticket* claim(bool wait);
    void run(Ticket& t);

    void* const work_;
    const Call call_;
    std::deque<Ticket> tickets_;  // submitted and not taken back, in order: the caller's alone
    std::mutex m_;
    std::condition_variable submitted_;  // helpers wait here for a block
    std::condition_variable worked_;     // the caller waits here for its oldest block
    std::deque<Ticket*> unclaimed_;      // under m_
    bool closed_ = false;                // under m_
    std::vector<std::thread> helpers_;
};

// From now on, start_helpers() starts no thread, as on a system that has none
// to give (for the tests of a caller's own road). false ends it.
void refuse_helper_threads_for_testing(bool refuse);

}  // namespace detail

template <class Block>
class OrderedWork {
public:
    // `work` is called with each block (Block&) once; it must outlive this.
    template <class F>
    explicit OrderedWork(F& work)
        : core_(const_cast<void*>(static_cast<const void*>(&work)),
                [](void* w, void* b) { (*static_cast<F*>(w))(*static_cast<Block*>(b)); }) {}

    // Starts helpers until n of them run, as far as the system gives threads;
    // returns how many run.
    unsigned start_helpers(unsigned n) { return core_.start_helpers(n); }
    void submit(Block& block) { core_.submit(&block); }
    // The oldest block submitted and not taken back yet, worked: take() waits
    // for it, and meanwhile works the blocks that no helper has taken, the
    // oldest first; take_done() gives nothing while the block is not worked
    // yet. Nothing when no block is pending. Raises the exception that the
    // block's work raised, once the block is taken back.
    Block* take() { return static_cast<Block*>(core_.take(true)); }
    Block* take_done() { return static_cast<Block*>(core_.take(false)); }
    // The blocks submitted and not taken back.
    std::size_t pending() const { return core_.pending(); }

private:
    detail::OrderedWorkCore core_;
};

}  // namespace lib
