/*
 * Builds screens from hand-set game states and checks the resulting node trees as plain data. A
 * typical test takes a fresh AppState from game(), changes a few fields, calls view() or one of
 * the screen functions, then either walks the tree with std::get or flattens it to text and
 * compares strings. The helpers hand out references and pointers into a tree, so the root must
 * outlive them. Child positions are fixed by index, so reordering a screen's children breaks these
 * tests even if it still looks right. The last tests check theme colours without building a tree.
 */
#include "game/rules.hpp"
#include "game/initial_state.hpp"
#include "support/comma_locale.hpp"
#include "support/fake_environment.hpp"
#include "view/view.hpp"

#include <cstdio>
#include <gtest/gtest.h>

namespace mivora::view {
namespace {

AppState game(GridSize size) {
    auto world = std::make_shared<testing::FakeWorld>();
    UserConfig config = default_config("/s/");
    config.grid_size = size;
    return initial_state("1.0.2", config, testing::environment_of(world));
}

// The main screen arrives from view() wrapped in a Box, while main_screen() returns the Column
// itself, so only trees from view() go through here. Another root type makes std::get throw, which
// fails the test. The reference points into root, so pass a named node, not a temporary.
const Column& screen_column(const Node& root) {
    return std::get<Column>(*std::get<Box>(root).child);
}

// Flattens the board, child 2 of the screen, row by row: on a 5×5 board, row 1, column 2 lands at
// index 1·5 + 2 = 7. The pointers are valid only while the tree lives.
std::vector<const Button*> cells(const Column& screen) {
    std::vector<const Button*> found;
    for (const Node& row : std::get<Column>(screen.children.at(2)).children)
        for (const Node& cell : std::get<Row>(row).children)
            found.push_back(&std::get<Button>(cell));
    return found;
}

// Everything written on a screen, in order, one text per line.
void collect_texts(const Node& node, std::string& out) {
    // Node is cast to its variant base so that std::visit sees the alternatives. Button labels go
    // in square brackets and image paths in angle brackets, which lets tests tell them from plain
    // text. A type without a branch adds nothing, so the entries of a PickList never show up in
    // the result.
    std::visit(
        [&](const auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, Text>)
                out += n.text + "\n";
            else if constexpr (std::is_same_v<T, Button>)
                out += "[" + n.label.text + "]\n";
            else if constexpr (std::is_same_v<T, Image>)
                out += "<" + n.path + ">\n";
            else if constexpr (std::is_same_v<T, Box>)
                collect_texts(*n.child, out);
            else if constexpr (std::is_same_v<T, Row> || std::is_same_v<T, Column>)
                for (const Node& child : n.children)
                    collect_texts(child, out);
        },
        static_cast<const Node::variant&>(node));
}

std::string texts(const Node& node) {
    std::string out;
    collect_texts(node, out);
    return out;
}

// A lookup that succeeds with a fixed directory. Value and error are both strings here, and a
// plain string selects the value; a failure has to be wrapped in std::unexpected.
const auto no_images = [] { return std::expected<std::string, std::string>("/img/"); };

TEST(MainScreen, StatusLineFollowsThePhase) {
    AppState state = game(GridSize::Size5x5);
    EXPECT_EQ(status_text(state), " 请按顺序点击：1");
    state.next_number = 4;
    EXPECT_EQ(status_text(state), " 请按顺序点击：4");
    state.completed = true;
    // The pair is seconds and nanoseconds: 12.345678901 s is shown as 12.35.
    state.elapsed = {12, 345'678'901};
    EXPECT_EQ(status_text(state), "🎉 完成！用时：12.35 秒");
    state.elapsed = {7, 0};
    EXPECT_EQ(status_text(state), "🎉 完成！用时：7.00 秒");
    // Cleared first so that failed is the only end flag set; this test does not pin down what is
    // shown when both are set.
    state.completed = false;
    state.failed = true;
    EXPECT_EQ(status_text(state), "❌ 失败：错误次数过多，请重新开始");
}

TEST(MainScreen, TitleHasThreeSpacesAroundTheVersion) {
    EXPECT_EQ(window_title(game(GridSize::Size3x3)), "米沃拉   1.0.2   注意力训练工具");
}

TEST(MainScreen, SecondsAreRoundedToTwoDecimals) {
    // Rounding has to carry into the whole seconds: 9.999999999 becomes 10.00, not 9.100 or 9.99.
    EXPECT_EQ(format_seconds({9, 999'999'999}), "10.00");
    // 7,000,000 ns is 0.007 s, so 61.007 rounds up to 61.01; the nanoseconds need their leading
    // zeros.
    EXPECT_EQ(format_seconds({61, 7'000'000}), "61.01");
    EXPECT_EQ(format_seconds({0, 0}), "0.00");
}

TEST(MainScreen, TimesKeepTheDecimalPointUnderACommaLocale) {
    testing::CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << comma.reason();
    // Proves that the locale really affects printf-style formatting. Without this probe the checks
    // below could pass simply because the decimal point had never changed.
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.2f", 12.5);
    ASSERT_STREQ(probe, "12,50") << "the C library writes a decimal comma in this locale";

    AppState state = game(GridSize::Size4x4);
    state.completed = true;
    state.elapsed = {12, 345'678'901};
    EXPECT_EQ(status_text(state), "🎉 完成！用时：12.35 秒");
    EXPECT_EQ(format_seconds({9, 999'999'999}), "10.00");

    UserConfig config;
    config.scores_5x5 = {{{12, 345'678'901}, {}}, {{61, 7'000'000}, {}}};
    const std::string shown = texts(leaderboard_screen(config));
    EXPECT_NE(shown.find("5×5\n1 🥇\n12.35s\n2 🥇\n61.01s\n"), std::string::npos) << shown;
}

TEST(MainScreen, CellSidesAndBoardSize) {
    // Each entry is size, cell side and whole board width in pixels, gaps included. For 5×5 that
    // is 5·55 + 4·4 = 291. Only the first entry names std::tuple, because the list's element type
    // is deduced from it.
    for (auto [size, side, board_px] : {std::tuple{GridSize::Size3x3, 65, 203},
                                        {GridSize::Size4x4, 65, 272},
                                        {GridSize::Size5x5, 55, 291},
                                        {GridSize::Size6x6, 55, 350}}) {
        const AppState state = game(size);
        const Node root = view(state, no_images);
        const Column& board = std::get<Column>(screen_column(root).children.at(2));
        const int n = board_side(size);
        // Must stop the test on a mismatch, since the first row is indexed right after.
        ASSERT_EQ(int(board.children.size()), n);
        const Row& row = std::get<Row>(board.children[0]);
        int width = row.spacing * (n - 1);
        for (const Node& cell : row.children) {
            const Button& b = std::get<Button>(cell);
            EXPECT_EQ(b.width, Length::fixed(side));
            EXPECT_EQ(b.height, Length::fixed(side));
            width += b.width.px;
        }
        EXPECT_EQ(width, board_px);
        // The height is computed from the column's own spacing, so row and column gaps must agree
        // for the board to be square.
        EXPECT_EQ(board.spacing * (n - 1) + n * side, board_px);
        // Row-major: row r, column c carries board[r·N + c].
        const auto all = cells(screen_column(root));
        for (int i = 0; i < n * n; ++i)
            EXPECT_EQ(all[std::size_t(i)]->label.text, std::to_string(state.board[std::size_t(i)]));
    }
}

TEST(MainScreen, CellLooksAndPressesPerPhase) {
    AppState state = game(GridSize::Size5x5);
    state.next_number = 4; // 1 to 3 found
    const Node running = main_screen(state);
    for (const Button* cell : cells(std::get<Column>(running))) {
        const int k = std::stoi(cell->label.text);
        // With next_number at 4, cells 1 to 3 are Done and 4 upwards are Open.
        EXPECT_EQ(cell->look, k < 4 ? Look::Done : Look::Open) << k;
        // An assertion rather than an expectation, because the next line dereferences on_press.
        // Cells already found stay pressable too.
        ASSERT_TRUE(cell->on_press) << "every cell of a running game is pressable";
        EXPECT_EQ(std::get<msg::CellPressed>(*cell->on_press).number, k);
        EXPECT_EQ(cell->accessible_name, cell->label.text);
        EXPECT_EQ(cell->label.size, 22);
    }
    // next_number is still 4 here, so a uniform look shows that the end of a game overrides the
    // per-cell progress.
    for (auto [completed, failed, look] :
         {std::tuple{true, false, Look::Done}, {false, true, Look::Failed}}) {
        state.completed = completed;
        state.failed = failed;
        const Node ended = main_screen(state);
        for (const Button* cell : cells(std::get<Column>(ended))) {
            EXPECT_EQ(cell->look, look);
            EXPECT_FALSE(cell->on_press);
        }
    }
}

TEST(MainScreen, ControlsAndLists) {
    AppState state = game(GridSize::Size4x4);
    state.selected_theme = AppTheme::Ferra;
    state.failed = true;
    const Node node = main_screen(state);
    const Column& screen = std::get<Column>(node);
    EXPECT_EQ(screen.spacing, 15);
    const Button& restart = std::get<Button>(screen.children.at(1));
    EXPECT_EQ(restart.label.text, "重新开始");
    EXPECT_TRUE(restart.on_press) << "restart works in a failed game";

    const Row& sizes = std::get<Row>(screen.children.at(3));
    EXPECT_EQ(std::get<Text>(sizes.children.at(0)).text, "难度:");
    const PickList& size_list = std::get<PickList>(sizes.children.at(1));
    EXPECT_EQ(size_list.labels, (std::vector<std::string>{"3 x 3", "4 x 4", "5 x 5", "6 x 6"}));
    // Selection is a zero-based index into labels, so 4 x 4 is 1. The on_select messages run
    // parallel to the labels: index 3 carries Size6x6.
    EXPECT_EQ(size_list.selected, 1);
    EXPECT_EQ(std::get<msg::GridSizeSelected>(size_list.on_select.at(3)).size, GridSize::Size6x6);

    const Row& themes = std::get<Row>(screen.children.at(4));
    EXPECT_EQ(std::get<Text>(themes.children.at(0)).text, "皮肤:");
    const PickList& theme_list = std::get<PickList>(themes.children.at(1));
    EXPECT_EQ(theme_list.labels, (std::vector<std::string>{"浅色主题", "深色主题",
                                                           "CatppuccinMocha 主题", "Ferra 主题"}));
    EXPECT_EQ(theme_list.selected, 3);
    EXPECT_EQ(std::get<msg::ThemeSelected>(theme_list.on_select.at(0)).theme, AppTheme::Light);

    const Row& dialogs = std::get<Row>(screen.children.at(5));
    EXPECT_EQ(dialogs.spacing, 40);
    EXPECT_TRUE(std::holds_alternative<msg::ShowLeaderboard>(
        *std::get<Button>(dialogs.children.at(0)).on_press));
    EXPECT_TRUE(std::holds_alternative<msg::ShowDonation>(
        *std::get<Button>(dialogs.children.at(1)).on_press));
}

// Compares the entire text, so the order of the sizes, the notice for an empty list and the footer
// are all fixed here.
TEST(Dialogs, AnEmptyLeaderboardSaysSoForEverySize) {
    EXPECT_EQ(texts(leaderboard_screen(UserConfig{})),
              "🏆 前三名排行榜\n3×3\n暂无成绩\n4×4\n暂无成绩\n5×5\n暂无成绩\n6×6\n暂无成绩\n"
              "邮箱：mivora@example.org\n软件更新：https://example.org/mivora/releases\n[关闭]\n");
}

TEST(Dialogs, TheLeaderboardShowsTheFirstThreeAsStored) {
    UserConfig config;
    config.scores_4x4 = {{{1, 6'000'000}, {}},
                         {{2, 0}, {}},
                         {{9, 999'999'999}, {}},
                         {{30, 0}, {}},
                         {{61, 7'000'000}, {}}};
    config.scores_6x6 = {{{61, 7'000'000}, {}}};
    const std::string shown = texts(leaderboard_screen(config));
    // Five scores are stored, and the 5×5 heading right after the third proves that the rest are
    // cut off. The first, 1.006 s, is shown as 1.01.
    EXPECT_NE(shown.find("4×4\n1 🥇\n1.01s\n2 🥇\n2.00s\n3 🥇\n10.00s\n5×5\n"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("6×6\n1 🥇\n61.01s\n邮箱"), std::string::npos) << shown;
}

TEST(Dialogs, ScreenChoiceAndTheDonationPictures) {
    AppState state = game(GridSize::Size3x3);
    state.show_donation = true;
    state.show_leaderboard = true;
    // Counts calls so the test can tell when the image directory is asked for, not just what is
    // displayed.
    int lookups = 0;
    const ImageDirLookup lookup = [&] {
        ++lookups;
        return std::expected<std::string, std::string>("/srv/game/image/");
    };
    EXPECT_TRUE(texts(view(state, lookup)).starts_with("🏆"));
    EXPECT_EQ(lookups, 0) << "the leaderboard wins when both are open";

    state.show_leaderboard = false;
    const std::string donation = texts(view(state, lookup));
    // One lookup serves both pictures. Their paths are the directory followed directly by the file
    // name, so the directory must bring its own trailing slash.
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(donation,
              "如果您喜欢我们的作品，可以捐赠来支持我们\n"
              "我们会更积极的动力改进升级软件,做出更多更好的软件\n"
              "感谢您的捐助，谢谢！\n</srv/game/image/z.png>\n</srv/game/image/f.png>\n[确定]\n");
    // A failed lookup drops the pictures but keeps the dialog and its button, so the player can
    // still close it. Searching for '<' works because only images are written with it.
    const std::string without = texts(view(state, [] {
        return std::expected<std::string, std::string>(
            std::unexpected("No such file or directory"));
    }));
    EXPECT_EQ(without.find('<'), std::string::npos);
    EXPECT_NE(without.find("[确定]"), std::string::npos);

    state.show_donation = false;
    EXPECT_TRUE(texts(view(state, lookup)).starts_with(" 请按顺序点击：1\n[重新开始]\n"));
}

} // namespace
} // namespace mivora::view

#include "view/theme.hpp"

namespace mivora::view {
namespace {

TEST(Themes, OnlyLightHasALightCharacter) {
    EXPECT_FALSE(is_dark(AppTheme::Light));
    EXPECT_TRUE(is_dark(AppTheme::KanagawaDragon));
    EXPECT_TRUE(is_dark(AppTheme::CatppuccinMocha));
    EXPECT_TRUE(is_dark(AppTheme::Ferra));
    // Black and white are the ends of the lightness scale; the tolerance absorbs floating-point
    // error in the conversion.
    EXPECT_NEAR(oklab_lightness({255, 255, 255}), 1.0, 1e-6);
    EXPECT_NEAR(oklab_lightness({0, 0, 0}), 0.0, 1e-6);
}

// Ties looks to palette entries for every theme in all_themes, so a newly listed theme is covered
// without editing the loop. Only the hover colour of a failed cell is pinned to a literal value,
// and only for the light theme.
TEST(Themes, TheStandardLookIsTheOpenLook) {
    for (AppTheme theme : all_themes) {
        EXPECT_EQ(look_colours(theme, Look::Standard).idle, look_colours(theme, Look::Open).idle);
        EXPECT_EQ(look_colours(theme, Look::Open).idle, palette(theme).primary);
        EXPECT_EQ(look_colours(theme, Look::Done).idle, palette(theme).success);
    }
    EXPECT_EQ(look_colours(AppTheme::Light, Look::Failed).hovered.hex(), "#7D7D7D");
}

} // namespace
} // namespace mivora::view
