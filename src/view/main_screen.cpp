/*
 * Describes the playing screen as a tree of nodes: status line, restart button, board, the two
 * drop-down lists and the dialog buttons. main_screen() reads the state and passes parts of it to
 * small builders; user input comes back only as the messages stored in buttons and lists. The
 * lists rely on enum values serving as positions.
 */
#include "view/view.hpp"

namespace mivora::view {
namespace {

Node standard_button(std::string label, Message message, int label_size = default_text_size) {
    return Button{.label = {.text = std::move(label), .size = label_size},
                  .padding = Padding::all(8),
                  .look = Look::Standard,
                  .on_press = std::move(message)};
}

// The number is both label and accessible name. on_press starts empty and is set only while the
// game runs, so a failed or completed board shows its cells disabled.
Node cell(const AppState& state, std::uint8_t number) {
    const int side = cell_side(state.selected_size);
    Button button{.label = {.text = std::to_string(number),
                            .size = 22,
                            .horizontal = Align::Center,
                            .vertical = Align::Center},
                  .width = Length::fixed(side),
                  .height = Length::fixed(side),
                  .accessible_name = std::to_string(number)};
    if (state.failed) {
        button.look = Look::Failed;
    } else if (state.completed) {
        button.look = Look::Done;
    } else {
        // Found cells stay pressable: pressing one again counts as a wrong press.
        button.look = number < state.next_number ? Look::Done : Look::Open;
        button.on_press = msg::CellPressed{number};
    }
    return button;
}

// The board is stored row by row: with n = 3, row 1 and column 2 read entry 5. It must hold at
// least n * n numbers, or at() throws.
Node board(const AppState& state) {
    const int n = board_side(state.selected_size);
    Column rows{.spacing = 4, .cross = Align::Center};
    for (int r = 0; r < n; ++r) {
        Row row{.spacing = 4};
        for (int c = 0; c < n; ++c)
            row.children.push_back(cell(state, state.board.at(r * n + c)));
        rows.children.emplace_back(std::move(row));
    }
    return rows;
}

Node labelled_list(const char* label, PickList list) {
    return Row{
        .children = {Text{.text = label}, std::move(list)}, .spacing = 10, .cross = Align::Center};
}

// Entry i of labels and of on_select belong together, and the enum's value is the selected
// position. all_grid_sizes must therefore run in the order of the enum's values.
PickList size_list(GridSize selected) {
    PickList list{.selected = static_cast<int>(selected)};
    for (GridSize size : all_grid_sizes) {
        const std::string n = std::to_string(board_side(size));
        list.labels.push_back(n + " x " + n);
        list.on_select.push_back(msg::GridSizeSelected{size});
    }
    return list;
}

// The labels are written by hand, so their order must match all_themes as well as the enum's
// values; a new theme needs a label here.
PickList theme_list(AppTheme selected) {
    PickList list{.labels = {"浅色主题", "深色主题", "CatppuccinMocha 主题", "Ferra 主题"},
                  .selected = static_cast<int>(selected)};
    for (AppTheme theme : all_themes)
        list.on_select.push_back(msg::ThemeSelected{theme});
    return list;
}

} // namespace

// Larger boards get smaller cells to limit their growth: with gaps of 4 px, 4 cells span 272 px
// and 6 cells span 350 px rather than 410.
int cell_side(GridSize size) {
    return board_side(size) <= 4 ? 65 : 55;
}

Node main_screen(const AppState& state) {
    return Column{.children = {Text{.text = status_text(state), .size = 20},
                               standard_button("重新开始", msg::Restart{}), board(state),
                               labelled_list("难度:", size_list(state.selected_size)),
                               labelled_list("皮肤:", theme_list(state.selected_theme)),
                               Row{.children = {standard_button("排行榜", msg::ShowLeaderboard{}),
                                                standard_button("捐助", msg::ShowDonation{})},
                                   .spacing = 40,
                                   .cross = Align::Center}},
                  .spacing = 15,
                  .cross = Align::Center};
}

} // namespace mivora::view
