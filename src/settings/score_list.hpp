#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

namespace mivora {

// Whole seconds plus nanoseconds below one second, exact to the nanosecond.
struct Duration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;

    friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
    double seconds() const { return static_cast<double>(secs) + nanos / 1e9; }
};

// A wall-clock moment, in seconds and nanoseconds since 1970-01-01 00:00:00 UTC.
// Seconds are signed like the system clock's; a moment before 1970 cannot be stored.
struct WallTime {
    std::int64_t secs_since_epoch = 0;
    std::uint32_t nanos_since_epoch = 0;

    friend constexpr bool operator==(const WallTime&, const WallTime&) = default;
};

struct Score {
    Duration duration;
    WallTime time;

    friend constexpr bool operator==(const Score&, const Score&) = default;
};

// The records of one board size. The lists only ever grow, and every completed game hands a copy
// of all of them to a background save, so copies share their records and a list is copied only
// when it changes while a copy still holds it.
class ScoreList {
public:
    using const_iterator = std::vector<Score>::const_iterator;

    ScoreList() = default;
    ScoreList(std::initializer_list<Score> scores) : ScoreList(std::vector<Score>(scores)) {}
    explicit ScoreList(std::vector<Score> scores)
        : scores_(std::make_shared<std::vector<Score>>(std::move(scores))) {}
    template <typename Iterator>
    ScoreList(Iterator first, Iterator last) : ScoreList(std::vector<Score>(first, last)) {}

    std::size_t size() const { return scores_ ? scores_->size() : 0; }
    bool empty() const { return size() == 0; }
    const Score* data() const { return scores_ ? scores_->data() : nullptr; }
    const_iterator begin() const { return scores_ ? scores_->cbegin() : const_iterator(); }
    const_iterator end() const { return scores_ ? scores_->cend() : const_iterator(); }
    const Score& operator[](std::size_t i) const { return (*scores_)[i]; }

    // The records for changing, copied first if another list still shares them.
    std::vector<Score>& edit() {
        if (!scores_) {
            scores_ = std::make_shared<std::vector<Score>>();
        } else if (scores_.use_count() > 1) {
            scores_ = std::make_shared<std::vector<Score>>(*scores_);
        } else {
            // The last other owner may have let go on another thread: see its reads finished.
            std::atomic_thread_fence(std::memory_order_acquire);
        }
        return *scores_;
    }
    void push_back(const Score& score) { edit().push_back(score); }

    friend bool operator==(const ScoreList& a, const ScoreList& b) {
        return a.scores_ == b.scores_ || std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    std::shared_ptr<std::vector<Score>> scores_;
};

} // namespace mivora
