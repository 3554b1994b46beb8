// Races between a check and the use that follows it: a second thread that
// exchanges two names (renameat2 with RENAME_EXCHANGE, atomic) over and over
// while the operation under test runs, and the bounded loop that runs it.
#pragma once

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace testsupport {

class NameExchange {
public:
    NameExchange(std::string a, std::string b)
        : a_(std::move(a)), b_(std::move(b)), thread_([this] {
              while (!stop_.load(std::memory_order_relaxed))
                  if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0)
                      exchanges_.fetch_add(1, std::memory_order_relaxed);
          }) {}
    ~NameExchange() {
        stop_ = true;
        thread_.join();
    }
    NameExchange(const NameExchange&) = delete;
    NameExchange& operator=(const NameExchange&) = delete;
    // How often the names were exchanged so far.
    std::uint64_t exchanges() const { return exchanges_.load(std::memory_order_relaxed); }

private:
    std::string a_, b_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> exchanges_{0};
    std::thread thread_;
};

// Runs `attempt` until it returns false (the fault was seen), at most `tries`
// times and for at most a few seconds; returns the number of attempts made.
template <class F>
int race(int tries, F attempt) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int n = 0;
    while (n < tries && std::chrono::steady_clock::now() < end) {
        ++n;
        if (!attempt()) break;
    }
    return n;
}

}  // namespace testsupport
