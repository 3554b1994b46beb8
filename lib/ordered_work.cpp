/*
 * Runs submitted blocks on helper threads and on the caller's own, handing them back in submission
 * order. Each block gets a ticket that stays in tickets_ until take() returns it, while unclaimed_
 * points at the tickets nobody has begun. Helpers loop over claim() and run() until the destructor
 * sets closed_.
 */
#include "lib/ordered_work.h"

#include <system_error>

namespace lib::detail {

namespace {

std::atomic<bool> threads_refused{false};

}  // namespace

void refuse_helper_threads_for_testing(bool refuse) { threads_refused.store(refuse); }

OrderedWorkCore::~OrderedWorkCore() {
    {
        std::lock_guard<std::mutex> lock(m_);
        closed_ = true;
        unclaimed_.clear();
    }
    submitted_.notify_all();
    for (std::thread& t : helpers_) t.join();
}

unsigned OrderedWorkCore::start_helpers(unsigned n) {
    // n is a total, not an increment: with 2 helpers running, a call with 3 starts one more.
    while (helpers_.size() < n) {
        try {
            if (threads_refused.load(std::memory_order_relaxed))
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            helpers_.emplace_back([this] {
                while (Ticket* t = claim(true)) run(*t);
            });
        } catch (const std::system_error&) {
            break;  // no thread to be had: the caller works what no helper takes
        }
    }
    return static_cast<unsigned>(helpers_.size());
}

void OrderedWorkCore::submit(void* block) {
    // Adding or removing at the ends of a deque leaves its other elements in place, so the Ticket
    // pointers held by helpers and unclaimed_ stay valid.
    Ticket& t = tickets_.emplace_back(block);
    {
        std::lock_guard<std::mutex> lock(m_);
        unclaimed_.push_back(&t);
    }
    if (!helpers_.empty()) submitted_.notify_one();
}

OrderedWorkCore::Ticket* OrderedWorkCore::claim(bool wait) {
    std::unique_lock<std::mutex> lock(m_);
    if (wait) submitted_.wait(lock, [&] { return closed_ || !unclaimed_.empty(); });
    if (closed_ || unclaimed_.empty()) return nullptr;
    Ticket* t = unclaimed_.front();
    unclaimed_.pop_front();
    return t;
}

void OrderedWorkCore::run(Ticket& t) {
    try {
        call_(work_, t.block);
    } catch (...) {
        t.error = std::current_exception();
    }
    {
        // Under the lock: once it is released the caller may take the block
        // back and drop the ticket, which is not touched after it.
        std::lock_guard<std::mutex> lock(m_);
        t.done.store(true, std::memory_order_release);
    }
    worked_.notify_all();
}

void* OrderedWorkCore::take(bool wait) {
    if (tickets_.empty()) return nullptr;
    Ticket& oldest = tickets_.front();
    while (!oldest.done.load(std::memory_order_acquire)) {
        if (!wait) return nullptr;
        // If a helper holds block 1 while 2 and 3 are unclaimed, the caller works 2, looks at 1
        // again, then works 3, and sleeps only when nothing is left to claim.
        if (Ticket* t = claim(false)) {
            run(*t);
        } else {
            // A helper has it.
            std::unique_lock<std::mutex> lock(m_);
            worked_.wait(lock, [&] { return oldest.done.load(std::memory_order_relaxed); });
        }
    }
    void* block = oldest.block;
    // Moved out first because pop_front() destroys the ticket; popping before the rethrow lets the
    // next take() go on to the following block.
    std::exception_ptr error = std::move(oldest.error);
    tickets_.pop_front();
    if (error) std::rethrow_exception(error);
    return block;
}

}  // namespace lib::detail
