// Ordered work: blocks worked beside the caller, taken back in the order of
// their submission; with helper threads and without a thread to be had.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/ordered_work.h"

namespace {

struct Block {
    int n = 0;
    int worked = 0;           // times the work ran on it
    std::uint64_t sum = 0;    // what the work made of it
    std::thread::id by = {};  // the thread that worked it
};

// What the work makes of block n, at an unequal cost per block, so that
// helpers finish out of order.
std::uint64_t made_of(int n) {
    std::uint64_t x = static_cast<std::uint64_t>(n);
    for (int k = 0; k < (n % 17) * 300; ++k) x = x * 6364136223846793005u + 1442695040888963407u;
    return x;
}

void work_on(Block& b) {
    b.sum = made_of(b.n);
    ++b.worked;
    b.by = std::this_thread::get_id();
}

// A count of threads that meet: each one counts down, and waits until the
// count is 0. (Not std::latch and std::barrier: in the Windows build their
// wait, which has no futex there, can miss the last count and wait for
// ever.)
class Meeting {
public:
    explicit Meeting(int n) : left_(n) {}
    void count_down() {
        std::lock_guard<std::mutex> lock(m_);
        if (--left_ == 0) met_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(m_);
        met_.wait(lock, [&] { return left_ <= 0; });
    }
    void arrive_and_wait() {
        count_down();
        wait();
    }

private:
    std::mutex m_;
    std::condition_variable met_;
    int left_;
};

// No helper thread for the scope, as on a system that has none to give.
struct NoThreads {
    NoThreads() { lib::detail::refuse_helper_threads_for_testing(true); }
    ~NoThreads() { lib::detail::refuse_helper_threads_for_testing(false); }
};

TEST(OrderedWork, BlocksComeBackInTheOrderOfSubmission) {
    // Taken back while submitting goes on and at the end: every block once,
    // in order, worked once. Without a thread the caller works them all
    // itself, and only when it waits for them.
    for (bool threads : {true, false}) {
        SCOPED_TRACE(threads ? "helpers" : "no thread");
        std::optional<NoThreads> none;
        if (!threads) none.emplace();
        std::vector<Block> blocks(3000);
        auto work = [](Block& b) { work_on(b); };
        lib::OrderedWork<Block> w(work);
        EXPECT_EQ(w.start_helpers(3), threads ? 3u : 0u);
        std::vector<int> taken;
        std::size_t taken_while_submitting = 0;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            blocks[i].n = static_cast<int>(i);
            w.submit(blocks[i]);
            while (Block* b = w.take_done()) taken.push_back(b->n);
            taken_while_submitting = taken.size();
        }
        EXPECT_EQ(w.pending(), blocks.size() - taken.size());
        while (Block* b = w.take()) taken.push_back(b->n);
        EXPECT_EQ(w.take(), nullptr);
        EXPECT_EQ(w.pending(), 0u);
        ASSERT_EQ(taken.size(), blocks.size());
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_EQ(taken[i], static_cast<int>(i));
            EXPECT_EQ(blocks[i].worked, 1) << i;
            EXPECT_EQ(blocks[i].sum, made_of(static_cast<int>(i))) << i;
        }
        if (!threads) {
            EXPECT_EQ(taken_while_submitting, 0u);
            for (const Block& b : blocks) EXPECT_EQ(b.by, std::this_thread::get_id());
        }
    }
}

TEST(OrderedWork, HelpersWorkBesideTheCaller) {
    // Two blocks whose work waits for the other's: only two threads at work
    // at once get past it, and the caller waits without working.
    Meeting both(2), worked(2);
    auto work = [&](Block& b) {
        both.arrive_and_wait();
        b.by = std::this_thread::get_id();
        worked.count_down();
    };
    lib::OrderedWork<Block> w(work);
    ASSERT_EQ(w.start_helpers(2), 2u);
    Block blocks[2];
    w.submit(blocks[0]);
    w.submit(blocks[1]);
    worked.wait();
    EXPECT_EQ(w.take(), &blocks[0]);
    EXPECT_EQ(w.take(), &blocks[1]);
    EXPECT_NE(blocks[0].by, std::this_thread::get_id());
    EXPECT_NE(blocks[1].by, std::this_thread::get_id());
    EXPECT_NE(blocks[0].by, blocks[1].by);
}

TEST(OrderedWork, AnExceptionOfTheWorkComesWithItsBlock) {
    // The blocks before it come back, then its take raises the work's
    // exception, then the blocks after it come back: whoever worked it.
    for (bool threads : {true, false}) {
        SCOPED_TRACE(threads ? "helpers" : "no thread");
        std::optional<NoThreads> none;
        if (!threads) none.emplace();
        std::vector<Block> blocks(500);
        auto work = [](Block& b) {
            if (b.n == 300) throw std::runtime_error("block 300");
            work_on(b);
        };
        lib::OrderedWork<Block> w(work);
        w.start_helpers(3);
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            blocks[i].n = static_cast<int>(i);
            w.submit(blocks[i]);
        }
        for (int i = 0; i < 300; ++i) ASSERT_EQ(w.take(), &blocks[i]);
        try {
            w.take();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "block 300");
        }
        for (std::size_t i = 301; i < blocks.size(); ++i) ASSERT_EQ(w.take(), &blocks[i]);
        EXPECT_EQ(w.take(), nullptr);
    }
}

TEST(OrderedWork, LeavingThroughAnExceptionEndsTheWork) {
    // The caller raises while the helpers are at work: once the scope is
    // left no work runs any more, and every block that was begun was
    // finished; the blocks are still the caller's to free.
    std::vector<Block> blocks(2000);
    std::atomic<int> running{0};
    Meeting begun(1);
    auto work = [&](Block& b) {
        ++running;
        if (b.n == 0) begun.count_down();
        work_on(b);
        --running;
    };
    EXPECT_THROW(
        {
            lib::OrderedWork<Block> w(work);
            w.start_helpers(3);
            for (std::size_t i = 0; i < blocks.size(); ++i) {
                blocks[i].n = static_cast<int>(i);
                w.submit(blocks[i]);
            }
            begun.wait();
            throw std::runtime_error("caller");
        },
        std::runtime_error);
    EXPECT_EQ(running.load(), 0);
    for (const Block& b : blocks) {
        EXPECT_LE(b.worked, 1);
        if (b.worked) {
            EXPECT_EQ(b.sum, made_of(b.n)) << b.n;
        }
    }
}

}  // namespace
