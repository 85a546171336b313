/*
 * Checks how records enter the score lists and how the leaderboard reads them. Each test starts
 * from an empty configuration, stores or presets scores, and compares whole lists, so both order
 * and content count. The third field of a score tells apart records with equal times.
 */
#include "game/leaderboard.hpp"

#include <gtest/gtest.h>

namespace mivora {
namespace {

// `when` is the record's wall time in whole seconds.
Score score(std::uint64_t secs, std::uint32_t nanos, std::int64_t when) {
    return {{secs, nanos}, {when, 0}};
}

TEST(Leaderboard, KeepsEachListInAscendingOrder) {
    UserConfig config;
    for (auto [secs, when] : {std::pair{9, 1}, {3, 2}, {7, 3}, {5, 4}})
        record_score(config, GridSize::Size3x3, score(std::uint64_t(secs), 0, when));
    EXPECT_EQ(config.scores_3x3,
              (ScoreList{score(3, 0, 2), score(5, 0, 4), score(7, 0, 3), score(9, 0, 1)}));
    // The stored list keeps all four records, but the leaderboard shows only the best three: 9 s
    // drops out.
    const auto rows = leaderboard_rows(config, GridSize::Size3x3);
    EXPECT_EQ(ScoreList(rows.begin(), rows.end()),
              (ScoreList{score(3, 0, 2), score(5, 0, 4), score(7, 0, 3)}));
    EXPECT_TRUE(leaderboard_rows(config, GridSize::Size4x4).empty());
}

// One nanosecond is enough to rank the second record first. The three equal times stay in the
// order of their recording.
TEST(Leaderboard, EqualTimesKeepTheOlderRecordFirst) {
    UserConfig config;
    record_score(config, GridSize::Size5x5, score(4, 5, 1));
    record_score(config, GridSize::Size5x5, score(4, 4, 2));
    record_score(config, GridSize::Size5x5, score(4, 5, 3));
    record_score(config, GridSize::Size5x5, score(4, 5, 4));
    EXPECT_EQ(config.scores_5x5,
              (ScoreList{score(4, 4, 2), score(4, 5, 1), score(4, 5, 3), score(4, 5, 4)}));
}

TEST(Leaderboard, AnyRecordingSortsHandEditedListsOfEverySize) {
    UserConfig config;
    config.scores_4x4 = {score(8, 0, 1), score(2, 0, 2), score(8, 0, 3), score(1, 0, 4)};
    config.scores_6x6 = {score(3, 0, 1), score(1, 0, 2)};
    // The list that grows may itself be out of order.
    config.scores_3x3 = {score(6, 0, 1), score(2, 0, 2)};
    // Recording for one size also sorts the other two lists. The new 2 s score lands behind the
    // old one of equal time.
    record_score(config, GridSize::Size3x3, score(2, 0, 9));
    EXPECT_EQ(config.scores_3x3, (ScoreList{score(2, 0, 2), score(2, 0, 9), score(6, 0, 1)}));
    EXPECT_EQ(config.scores_4x4,
              (ScoreList{score(1, 0, 4), score(2, 0, 2), score(8, 0, 1), score(8, 0, 3)}));
    EXPECT_EQ(config.scores_6x6, (ScoreList{score(1, 0, 2), score(3, 0, 1)}));
}

} // namespace
TEST(Leaderboard, ARecordStoredAgainIsKeptOnce) {
    UserConfig config;
    record_score_once(config, GridSize::Size4x4, score(3, 0, 1));
    record_score_once(config, GridSize::Size4x4, score(3, 0, 2)); // same time, another game
    // Time and moment both match the first record, so this call adds nothing.
    record_score_once(config, GridSize::Size4x4, score(3, 0, 1));
    ASSERT_EQ(config.scores_4x4.size(), 2u);
    EXPECT_TRUE(holds_record(config, GridSize::Size4x4, score(3, 0, 2)));
    // A record counts only for the board size it was stored under.
    EXPECT_FALSE(holds_record(config, GridSize::Size3x3, score(3, 0, 2)));
}

} // namespace mivora
