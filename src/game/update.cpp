/*
 * Turns each message into changes of the state and a list of effects; sounds and saves are only
 * asked for here, not carried out. A completing press goes in a circle: judge_press records the
 * score, the press is noted as unconfirmed and a SaveScore is returned, and the ScoreSaved message
 * that ends the save brings back lists that replace the state's. Records missing from those lists
 * are put back and stay unconfirmed until a later save returns them.
 */
#include "game/update.hpp"

#include "game/leaderboard.hpp"
#include "game/overloaded.hpp"
#include "game/rules.hpp"
#include "game/wording.hpp"

namespace mivora {
namespace {

Effects press(AppState& state, std::uint8_t number, const Environment& env) {
    switch (judge_press(state, number, env)) {
    case PressOutcome::Ignored:
        return {};
    case PressOutcome::Correct:
        return {effect::PlaySound{state.right_sound_path}};
    case PressOutcome::Wrong:
        return {effect::PlaySound{state.wrong_sound_path}};
    case PressOutcome::Failing:
        return {effect::PlaySound{state.failed_sound_path}};
    case PressOutcome::Completing:
        break;
    }
    // The record is in the lists already; the save adds it to the stored lists, which may hold
    // records of other copies of the game.
    const OwnRecord record{state.selected_size, {state.elapsed, state.completed_at}};
    // Noted because the next lists handed back replace the state's and may come from a save that
    // did not include this record.
    state.unconfirmed_records.push_back(record);
    return {effect::SaveScore{record.size, record.score},
            effect::PlaySound{state.success_sound_path}};
}

// The leaderboard shows what the file holds, and this copy's records that are not there yet.
void take_stored_lists(AppState& state, UserConfig& stored) {
    // Only the score lists are taken, so a size or theme chosen while the save ran is kept. This
    // must come before the loop below: in the old lists every unconfirmed record would be found
    // and wrongly dropped.
    for (GridSize size : all_grid_sizes)
        state.config.scores(size) = std::move(stored.scores(size));
    std::vector<OwnRecord> still_unconfirmed;
    for (const OwnRecord& record : state.unconfirmed_records) {
        // With two games completed before the first save ends, its lists may hold only the first
        // record: that one is dropped here, the second is inserted again and kept for the next
        // ScoreSaved.
        if (holds_record(state.config, record.size, record.score)) continue;
        record_score(state.config, record.size, record.score);
        still_unconfirmed.push_back(record);
    }
    state.unconfirmed_records = std::move(still_unconfirmed);
}

} // namespace

Effects update(AppState& state, Message message, const Environment& env) {
    return std::visit(Overloaded{
                          [&](const msg::CellPressed& m) { return press(state, m.number, env); },
                          [&](const msg::Restart&) {
                              new_game(state, env);
                              // The type is spelled out since std::visit needs the same return
                              // type from every handler.
                              return Effects{};
                          },
                          [&](const msg::GridSizeSelected& m) {
                              // Set before new_game, which shuffles a board of the selected size.
                              state.selected_size = state.config.grid_size = m.size;
                              new_game(state, env);
                              return Effects{effect::SaveGridSize{m.size}};
                          },
                          [&](const msg::ThemeSelected& m) {
                              state.selected_theme = state.config.theme = m.theme;
                              return Effects{effect::SaveTheme{m.theme}};
                          },
                          [&](const msg::ThemeSaved& m) {
                              if (m.outcome) return Effects{};
                              return Effects{
                                  effect::ReportError{save_failure_line(m.outcome.error())}};
                          },
                          [&](const msg::ShowLeaderboard&) {
                              state.show_leaderboard = true;
                              return Effects{};
                          },
                          [&](const msg::CloseLeaderboard&) {
                              state.show_leaderboard = false;
                              return Effects{};
                          },
                          [&](const msg::ShowDonation&) {
                              state.show_donation = true;
                              return Effects{};
                          },
                          [&](const msg::CloseDonation&) {
                              state.show_donation = false;
                              return Effects{};
                          },
                          [&](const msg::GridSizeSaved&) { return Effects{}; },
                          [&](const msg::SoundFinished&) { return Effects{}; },
                          [&](msg::ScoreSaved& m) {
                              // Without a stored configuration the save failed: lists and
                              // unconfirmed records stay untouched, so the score remains on the
                              // leaderboard.
                              if (m.stored) take_stored_lists(state, *m.stored);
                              return Effects{};
                          },
                      },
                      message);
}

} // namespace mivora
