// Renders the real window offscreen and checks the colours a player sees.
#include "game/startup.hpp"
#include "runtime/program.hpp"
#include "support/fake_environment.hpp"
#include "ui/main_window.hpp"
#include "view/theme.hpp"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>

// Waits up to 20 s for `condition`, handling events meanwhile; a wait that runs out fails the
// test. (Qt's QTRY_ macros report to QTest alone, which a GoogleTest test never hears.)
#define WAIT_UNTIL(condition)                                                                      \
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(condition); }, 20000)) << #condition

namespace mivora::ui {
namespace {

using view::Look;
using view::Rgb;

// The colour expected where `top` is painted at opacity `alpha` on `bottom`. `bottom` goes to
// `mix` first, so the two arguments change places. The tests pass 0.5, the fade they expect on a
// board whose game has ended.
Rgb over(Rgb top, Rgb bottom, double alpha) {
    return view::mix(bottom, top, alpha);
}

// Compares channel by channel, bounds included, and ignores alpha: a wanted green of 0x8A (138)
// accepts 135 to 141 by default. The slack absorbs rounding in blended colours.
bool close_to(QColor got, Rgb want, int tolerance = 3) {
    return std::abs(got.red() - want.r) <= tolerance &&
           std::abs(got.green() - want.g) <= tolerance &&
           std::abs(got.blue() - want.b) <= tolerance;
}

// Gives the "#rrggbb" form, so a failed colour check prints what was really drawn.
std::string describe(QColor c) {
    return c.name().toStdString();
}

// Owns one game and its window. The members are destroyed in reverse order of declaration, so the
// window goes before the program it was built on, and the program before its environment; keep
// that order when adding members.
class Rendering : public ::testing::Test {
protected:
    std::shared_ptr<testing::FakeWorld> world = std::make_shared<testing::FakeWorld>();
    Environment env = testing::environment_of(world);
    std::unique_ptr<Program> program;
    std::unique_ptr<MainWindow> window;

    // A board holding 1 to N² in reading order, so a test knows where each number is.
    void start(GridSize size, AppTheme theme, std::function<void(UserConfig&)> adjust = {}) {
        // The size and theme given as arguments are written after `adjust` has run, so they win
        // over whatever it sets for them.
        UserConfig config = default_config("/nowhere/");
        if (adjust) adjust(config);
        config.grid_size = size;
        config.theme = theme;
        // The draws must be queued before the program is built, as `initial_state` deals the first
        // board. For 3 × 3 this queues 8, 7, … 1: a shuffle that walks down from the last position
        // and swaps each with the drawn one then swaps it with itself, and the order stays.
        for (int i = cell_count(size) - 1; i >= 1; --i)
            world->draws.push_back(std::uint32_t(i));
        // The callback does nothing and reports success: an empty `std::expected<void, …>` holds a
        // value, not an error.
        program = std::make_unique<Program>(
            initial_state("1.0.2", config, env), env,
            [](const std::string&) -> std::expected<void, std::string> { return {}; });
        window = std::make_unique<MainWindow>(*program);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), 20000));
    }
    // Leaves the pointer where it is, so the cell shows its idle shade afterwards. Tests about
    // hovering or real clicks go through QTest's mouse functions instead.
    void press(std::uint8_t number) {
        // Through the program, as a click would; the window redraws after the batch.
        program->dispatch(msg::CellPressed{number});
        QCoreApplication::processEvents();
    }
    // Finds a cell by the number it announces, not by position. Hidden buttons are skipped because
    // the screen of an earlier grid size can stay among the window's children with the same
    // numbers. Returns null when the number is not on the shown board; `fill_of` and
    // `label_drawn_in` use the result unchecked, so they need a number that is.
    QPushButton* cell(int number) {
        for (auto* button : window->findChildren<QPushButton*>())
            if (button->accessibleName() == QString::number(number) && button->isVisible())
                return button;
        return nullptr;
    }
    // The cell's fill, sampled beside its label.
    QColor fill_of(int number) {
        QPushButton* button = cell(number);
        // The whole window is grabbed, not the button alone, so that the background showing
        // through a faded cell is part of the sampled colour.
        const QImage image = window->grab().toImage();
        return image.pixelColor(button->mapTo(window.get(), QPoint(6, button->height() / 2)));
    }
    // Whether some pixel of the cell's label has exactly the expected colour.
    bool label_drawn_in(int number, Rgb colour) {
        QPushButton* button = cell(number);
        const QImage image = window->grab().toImage();
        const QPoint origin = button->mapTo(window.get(), QPoint(0, 0));
        // One matching pixel is enough: the edges of anti-aliased strokes blend into the fill, and
        // just the inside of a stroke carries the label's own colour. The tolerance is 6 here,
        // twice the default.
        for (int y = 0; y < button->height(); ++y)
            for (int x = 0; x < button->width(); ++x)
                if (close_to(image.pixelColor(origin + QPoint(x, y)), colour, 6)) return true;
        return false;
    }
};

// Takes one 3 × 3 game through its phases in each theme: untouched, first row found, completed,
// and failed after a restart. The expected colours come from the theme tables, so a changed
// palette needs no change here.
TEST_F(Rendering, EachThemeColoursTheBoardByPhase) {
    for (AppTheme theme : all_themes) {
        SCOPED_TRACE(theme_name(theme));
        start(GridSize::Size3x3, theme);
        const auto background = view::palette(theme).background;
        const auto open = view::look_colours(theme, Look::Open);
        const auto done = view::look_colours(theme, Look::Done);
        const auto failed = view::look_colours(theme, Look::Failed);

        // Two pixels in from the corner lies in the window's margin, clear of any control.
        EXPECT_TRUE(close_to(window->grab().toImage().pixelColor(2, 2), background));
        EXPECT_TRUE(close_to(fill_of(5), open.idle)) << describe(fill_of(5));
        EXPECT_TRUE(label_drawn_in(5, open.label));

        // Finds 1 to 3, so that 2 must look done while 4, not yet pressed, still looks open.
        for (std::uint8_t k = 1; k <= 3; ++k)
            press(k);
        EXPECT_TRUE(close_to(fill_of(2), done.idle)) << describe(fill_of(2));
        EXPECT_TRUE(label_drawn_in(2, done.label));
        EXPECT_TRUE(close_to(fill_of(4), open.idle));

        for (std::uint8_t k = 4; k <= 9; ++k)
            press(k);
        ASSERT_TRUE(program->state().completed);
        // A completed board is disabled and drawn at half strength, so the done colour is expected
        // halfway to the window's background.
        EXPECT_TRUE(close_to(fill_of(9), over(done.idle, background, 0.5))) << describe(fill_of(9));
        EXPECT_FALSE(cell(9)->isEnabled());

        program->dispatch(msg::Restart{});
        // After the restart 1 is due, so each press of 9 is a mistake; four of them must be enough
        // to fail the game. Cell 1 is then checked without having been pressed in this game.
        for (int i = 0; i < 4; ++i)
            press(9);
        ASSERT_TRUE(program->state().failed);
        const Rgb failed_fill = over(failed.idle, background, 0.5);
        EXPECT_TRUE(close_to(fill_of(1), failed_fill)) << describe(fill_of(1));
        // The label is faded over a fill that is itself already faded. With a label channel of
        // 255, a fill of 200 and a background of 0, the fill becomes 100 and the label about 177.
        EXPECT_TRUE(label_drawn_in(1, over(failed.label, failed_fill, 0.5)));
        // The window must go first. The next `start` assigns `program` before `window`, which
        // would destroy the old program while the old window still refers to it.
        window.reset();
        program.reset();
    }
}

TEST_F(Rendering, HoveringAPressedCellShowsTheStrongShade) {
    start(GridSize::Size5x5, AppTheme::Light);
    press(1);
    QPushButton* one = cell(1);
    QTest::mouseMove(one, QPoint(one->width() / 2, one->height() / 2));
    // The hover state arrives with events, so the colour may be sampled only once the button knows
    // that the pointer is over it.
    WAIT_UNTIL(one->underMouse());
    // Without the pointer a found cell in this theme is {0x12, 0x66, 0x4F}, as the theme test
    // below expects. The greens differ by 36, far beyond the tolerance of 3.
    EXPECT_TRUE(close_to(fill_of(1), {0x00, 0x8A, 0x67})) << describe(fill_of(1));
    // By now 2 is due, so clicking 1 again must count as one error. A found cell that ignored
    // clicks would leave the count at 0.
    QTest::mouseClick(one, Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(program->state().error_count, 1) << "a found cell still sends its press";
}

// The pointer coming over the board, onto a cell that does not track it, tells the window's
// listener (the sound player, which gets ready), whether it enters or moves on.
TEST_F(Rendering, ThePointerOverTheBoardIsTold) {
    start(GridSize::Size5x5, AppTheme::Light);
    int told = 0;
    window->on_pointer_over([&told] { ++told; });
    // Wherever an earlier test left the pointer, each of these is a move.
    QPushButton* two = cell(2);
    QTest::mouseMove(two, QPoint(two->width() / 3, two->height() / 3));
    ASSERT_TRUE(QTest::qWaitFor([&told] { return told > 0; }, 20000));
    // One move may notify the listener more than once, so the second move is checked against the
    // count reached so far and not against 2.
    const int after_first = told;
    // Still inside the same cell, so this checks moving on rather than entering.
    QTest::mouseMove(two, QPoint(two->width() / 2, two->height() / 2));
    EXPECT_TRUE(QTest::qWaitFor([&] { return told > after_first; }, 20000));
}

TEST_F(Rendering, ChoosingAThemeRecoloursAtOnceAndLeavesTheGame) {
    start(GridSize::Size4x4, AppTheme::Ferra);
    press(1);
    EXPECT_EQ(window->windowTitle().toStdString(), "米沃拉   1.0.2   注意力训练工具");
    EXPECT_EQ(window->size(), QSize(500, 600));
    program->dispatch(msg::ThemeSelected{AppTheme::Light});
    QCoreApplication::processEvents();
    EXPECT_TRUE(close_to(window->grab().toImage().pixelColor(2, 2), {255, 255, 255}));
    EXPECT_TRUE(close_to(fill_of(1), {0x12, 0x66, 0x4F}));
    EXPECT_TRUE(close_to(fill_of(2), {0x58, 0x65, 0xF2}));
    // 2 is still due: the change of theme did not deal a new game.
    EXPECT_EQ(program->state().next_number, 2);
    // Choosing a theme saves the configuration in the background. Waiting here keeps a late write
    // from landing in a later test that looks at the same file.
    program->wait_for_saves();
}

TEST_F(Rendering, ASamePressPatchesWidgetsInPlace) {
    start(GridSize::Size6x6, AppTheme::CatppuccinMocha);
    // Kept as a pointer, since the test is about widget identity: an equal-looking button built
    // anew would not do.
    QPushButton* before = cell(36);
    press(1);
    press(2);
    EXPECT_EQ(cell(36), before) << "a press keeps the board's widgets";
    program->dispatch(msg::GridSizeSelected{GridSize::Size3x3});
    QCoreApplication::processEvents();
    // Widgets given to `deleteLater` wait for an event loop to regain control, which
    // `processEvents` alone does not bring about here. Sending the pending deletions by hand
    // leaves just the surviving widgets to be counted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const auto buttons = window->findChildren<QPushButton*>();
    // Counts visible buttons, because those of the hidden 6 × 6 screen may still be children of
    // the window.
    EXPECT_EQ(std::count_if(buttons.begin(), buttons.end(), [](auto* b) { return b->isVisible(); }),
              9 + 3)
        << "9 cells and 3 buttons";
    EXPECT_EQ(cell(36), nullptr);

    // Going back to the earlier size shows its screen again, patched, without building it anew.
    program->dispatch(msg::GridSizeSelected{GridSize::Size6x6});
    QCoreApplication::processEvents();
    ASSERT_NE(cell(36), nullptr);
    // Compares the widget two levels above the cell. This reads `before` again, which works
    // because the first screen was hidden and not destroyed.
    EXPECT_EQ(cell(36)->parentWidget()->parentWidget(), before->parentWidget()->parentWidget())
        << "the same board widget";
    EXPECT_EQ(fill_of(1), fill_of(2)) << "the new game shows no found cells";
    program->wait_for_saves();
}

// Adds lookups by shown text for what a dialog draws inside the main window. They match the whole
// text, pass over hidden widgets and return null when nothing matches, so tests assert on the
// result before using it.
class Dialogs : public Rendering {
protected:
    QLabel* label_with_text(const QString& text) {
        for (auto* label : window->findChildren<QLabel*>())
            if (label->text() == text && label->isVisible()) return label;
        return nullptr;
    }
    QPushButton* button(const QString& text) {
        for (auto* b : window->findChildren<QPushButton*>())
            if (b->text() == text && b->isVisible()) return b;
        return nullptr;
    }
    // `offset` is counted from the widget's centre, which lets a test sample beside a text or
    // picture that covers the middle: {-70, 0} is 70 pixels to the left.
    QColor centre_of(QWidget* widget, QPoint offset = {}) {
        const QPoint at = widget->mapTo(window.get(), widget->rect().center() + offset);
        return window->grab().toImage().pixelColor(at);
    }
    // The pending deletions are sent too, so that the lookups above meet no widget that was
    // already replaced.
    void open(Message message) {
        program->dispatch(message);
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

TEST_F(Dialogs, TheLeaderboardCutsNoTextInTheDefaultWindow) {
    // The longest plausible times in every list.
    start(GridSize::Size3x3, AppTheme::Light, [](UserConfig& config) {
        // The three long times differ by a thousandth of a second, and each must read "9999.99s".
        // The fourth entry, one second, would come first if the dialog sorted the list, and would
        // show if it drew more than three rows.
        for (GridSize size : all_grid_sizes)
            config.scores(size) = {{{9999, 990'000'000}, {}},
                                   {{9999, 991'000'000}, {}},
                                   {{9999, 992'000'000}, {}},
                                   {{1, 0}, {}}};
    });
    open(msg::ShowLeaderboard{});
    ASSERT_NE(label_with_text(QStringLiteral("🏆 前三名排行榜")), nullptr);
    EXPECT_EQ(window->width(), 500) << "the window keeps its size";
    int times = 0;
    for (auto* label : window->findChildren<QLabel*>()) {
        if (!label->isVisible() || label->text().isEmpty()) continue;
        // The comparison adds 1 or 0, counting the rows that show the long time.
        times += label->text() == QStringLiteral("9999.99s");
        const QRect where(label->mapTo(window.get(), QPoint(0, 0)), label->size());
        // A label narrower than its text would cut it. The check after this one catches a label
        // that is wide enough but reaches outside the window.
        EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()))
            << label->text().toStdString();
        EXPECT_TRUE(window->rect().contains(where)) << label->text().toStdString();
    }
    EXPECT_EQ(times, 4 * 3) << "three rows a list, as stored";
    QPushButton* close = button(QStringLiteral("关闭"));
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->width(), 60);
    // Samples close to the bottom edge, below the caption. For a button 30 high the centre is row
    // 14 and the offset 13, which gives row 27 of 0 to 29.
    EXPECT_TRUE(close_to(centre_of(close, {0, close->height() / 2 - 2}), {0x58, 0x65, 0xF2}));
    QTest::mouseClick(close, Qt::LeftButton);
    EXPECT_FALSE(program->state().show_leaderboard);
}

// Runs the dialog with one picture present and one absent, in a folder of the test's own.
TEST_F(Dialogs, TheDonationDialogShowsItsPicturesInEachTheme) {
    QTemporaryDir folder;
    QDir(folder.path()).mkdir(QStringLiteral("image"));
    QFile::copy(QStringLiteral(PICTURES_DIR "/z.png"),
                folder.filePath(QStringLiteral("image/z.png")));
    // f.png is missing: its place stays empty and the rest is drawn.
    const QString previous = QDir::currentPath();
    // The dialog looks for its pictures relative to the working directory, so the process moves
    // into the prepared folder until the themes are done.
    QDir::setCurrent(folder.path());
    for (AppTheme theme : all_themes) {
        SCOPED_TRACE(theme_name(theme));
        start(GridSize::Size4x4, theme);
        open(msg::ShowDonation{});
        const auto background = view::palette(theme).background;
        QLabel* thanks = label_with_text(QStringLiteral("感谢您的捐助，谢谢！"));
        ASSERT_NE(thanks, nullptr);
        QList<QLabel*> pictures;
        // The picture labels are told from the text labels by their "path" property, which the one
        // without a file must carry as well: two are expected.
        for (auto* label : window->findChildren<QLabel*>())
            if (label->property("path").isValid() && label->isVisible()) pictures << label;
        ASSERT_EQ(pictures.size(), 2);
        EXPECT_EQ(pictures[0]->size(), QSize(200, 200));
        // 70 pixels left of the centre, still inside the 200-pixel picture, lies on its green
        // area, so the file was really loaded and drawn.
        EXPECT_TRUE(close_to(centre_of(pictures[0], {-70, 0}), {0x2A, 0xAE, 0x67}));
        EXPECT_TRUE(close_to(centre_of(pictures[1]), background)) << "no picture, no fill";
        QPushButton* ok = button(QStringLiteral("确定"));
        ASSERT_NE(ok, nullptr);
        EXPECT_TRUE(close_to(centre_of(ok, {0, ok->height() / 2 - 2}),
                             view::look_colours(theme, Look::Open).idle));
        QTest::mouseClick(ok, Qt::LeftButton);
        QCoreApplication::processEvents();
        EXPECT_FALSE(program->state().show_donation);
        window.reset();
        program.reset();
    }
    QDir::setCurrent(previous);
}

class PointerOnly : public Rendering {
protected:
    // The order matters to the callers: the list of sizes comes first and the list of themes
    // second.
    QList<QComboBox*> lists() {
        QList<QComboBox*> found;
        for (auto* list : window->findChildren<QComboBox*>())
            if (list->isVisible()) found << list;
        return found;
    }
    // `notch` is in eighths of a degree, as Qt counts wheel angles: 120 is one step of 15 degrees,
    // positive away from the user. The event goes straight to the widget, wherever the pointer is.
    void wheel_over(QWidget* widget, int notch) {
        const QPointF at = QPointF(widget->rect().center());
        QWheelEvent event(at, widget->mapToGlobal(at), QPoint(), QPoint(0, notch), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(widget, &event);
        QCoreApplication::processEvents();
    }
    std::string config_file() const {
        // Follows the variable that `main` points into the temporary home, so removing this path
        // does not touch a real configuration.
        return qEnvironmentVariable("XDG_CONFIG_HOME").toStdString() + "/mivora/config.toml";
    }
};

TEST_F(PointerOnly, NoControlTakesTheKeyboard) {
    start(GridSize::Size4x4, AppTheme::Light);
    // A real click, since clicking is one way a button could take the focus; the count of 2 shows
    // that the click arrived.
    QTest::mouseClick(cell(1), Qt::LeftButton);
    QCoreApplication::processEvents();
    ASSERT_EQ(program->state().next_number, 2);
    // Every widget drawn in the window itself (an open list's menu is a window of its own).
    for (auto* widget : window->findChildren<QWidget*>()) {
        if (widget->window() == window.get()) {
            EXPECT_EQ(widget->focusPolicy(), Qt::NoFocus) << widget->metaObject()->className();
        }
    }
    EXPECT_EQ(window->focusWidget(), nullptr);

    // Keys as the window system delivers them: to the window, and on to whatever has focus.
    for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Tab, Qt::Key_Space, Qt::Key_Enter,
                        Qt::Key_Down, Qt::Key_Up, Qt::Key_Backtab, Qt::Key_Space}) {
        QTest::keyClick(window->windowHandle(), key);
        QCoreApplication::processEvents();
    }
    // A key reaching cell 2 would move this on to 3, one reaching another cell would add an error,
    // and an arrow reaching a list would change the size or theme.
    EXPECT_EQ(program->state().next_number, 2);
    EXPECT_EQ(program->state().error_count, 0);
    EXPECT_EQ(program->state().selected_size, GridSize::Size4x4);
    EXPECT_EQ(program->state().selected_theme, AppTheme::Light);
}

TEST_F(PointerOnly, TheWheelOverAClosedListChangesNothing) {
    // Earlier tests may have saved here, and the last check needs the file to be absent unless
    // this test writes it.
    std::filesystem::remove_all(config_file());
    start(GridSize::Size4x4, AppTheme::Ferra);
    press(1);
    const auto board = program->state().board;
    const auto shown = lists();
    ASSERT_EQ(shown.size(), 2);
    // Turns the wheel once up and three times down. A list of sizes that listened would go from
    // entry 1 to 0 and then to 3, so the steps cannot cancel out.
    for (QComboBox* list : shown)
        for (int notch : {120, -120, -120, -120})
            wheel_over(list, notch);
    EXPECT_EQ(shown[0]->currentIndex(), 1);
    EXPECT_EQ(shown[1]->currentIndex(), 3);
    EXPECT_EQ(program->state().selected_size, GridSize::Size4x4);
    EXPECT_EQ(program->state().selected_theme, AppTheme::Ferra);
    EXPECT_EQ(program->state().board, board);
    EXPECT_EQ(program->state().next_number, 2);
    // A save still under way would make the next check pass too early.
    program->wait_for_saves();
    EXPECT_FALSE(std::filesystem::exists(config_file())) << "nothing was saved";
}

TEST_F(PointerOnly, KeysInAnOpenListChooseNothingAndEscapeClosesIt) {
    start(GridSize::Size4x4, AppTheme::Ferra);
    QComboBox* sizes = lists()[0];
    sizes->showPopup();
    WAIT_UNTIL(sizes->view()->isVisible());
    // If the menu obeyed these keys, Home followed by Return would choose 3 × 3 in place of 4 × 4
    // and close it.
    for (Qt::Key key :
         {Qt::Key_Down, Qt::Key_Up, Qt::Key_Home, Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space})
        QTest::keyClick(sizes->view(), key);
    QCoreApplication::processEvents();
    EXPECT_TRUE(sizes->view()->isVisible()) << "Return chose nothing and left the menu open";
    QTest::keyClick(sizes->view(), Qt::Key_Escape);
    WAIT_UNTIL(!sizes->view()->isVisible());
    EXPECT_EQ(sizes->currentIndex(), 1);
    EXPECT_EQ(program->state().selected_size, GridSize::Size4x4);
}

TEST_F(PointerOnly, AListDrawsItsThemeClosedAndOpenAndFollowsAChange) {
    start(GridSize::Size4x4, AppTheme::Light);
    QComboBox* sizes = lists()[0];
    // Reads the main window's image, so it shows the list's own field and border even while the
    // menu, a window of its own, is open.
    const auto closed_at = [&](QPoint p) {
        return window->grab().toImage().pixelColor(sizes->mapTo(window.get(), p));
    };
    // Beside the entries the menu does not mark (the current one is 4 × 4, the second).
    const auto menu_field = [&] {
        QAbstractItemView* menu = sizes->view();
        // Row 3 is the last size, 6 × 6. Sampling 4 pixels from the right edge keeps clear of its
        // text.
        const QRect row = menu->visualRect(sizes->model()->index(3, 0));
        const QPoint at = menu->viewport()->mapTo(
            menu->window(), QPoint(menu->viewport()->width() - 4, row.center().y()));
        return menu->window()->grab().toImage().pixelColor(at);
    };
    const QPoint field(4, sizes->height() / 2), top_border(sizes->width() / 2, 0);

    for (AppTheme theme : {AppTheme::Light, AppTheme::KanagawaDragon}) {
        SCOPED_TRACE(theme_name(theme));
        // The first round uses the theme the window started with. The second changes it while the
        // same list widget stays in use, which tests the recolouring of an existing list.
        if (theme != program->state().selected_theme) {
            program->dispatch(msg::ThemeSelected{theme});
            QCoreApplication::processEvents();
        }
        const auto colours = view::list_colours(theme);
        EXPECT_TRUE(close_to(closed_at(field), colours.field)) << describe(closed_at(field));
        EXPECT_TRUE(close_to(closed_at(top_border), colours.border));
        sizes->showPopup();
        WAIT_UNTIL(sizes->view()->isVisible());
        // The same border pixel as before, now in the accent colour; it must be back to normal
        // before the next round measures the closed list.
        EXPECT_TRUE(close_to(closed_at(top_border), colours.accent)) << "the open list's border";
        EXPECT_TRUE(close_to(menu_field(), colours.field)) << describe(menu_field());
        sizes->hidePopup();
        WAIT_UNTIL(!sizes->view()->isVisible());
    }
    program->wait_for_saves();
}

// Guards the other side of taking no keyboard focus: controls must still offer their names and
// actions through the accessibility interface.
TEST_F(PointerOnly, AssistiveTechnologyStillPressesAndNamesEveryControl) {
    start(GridSize::Size3x3, AppTheme::Light);
    QAccessibleInterface* one = QAccessible::queryAccessibleInterface(cell(1));
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->text(QAccessible::Name), QStringLiteral("1"));
    ASSERT_NE(one->actionInterface(), nullptr);
    one->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    // The action may press the button through a timer, so the result is waited for.
    WAIT_UNTIL((program->state().next_number) == (2));

    for (auto* button : window->findChildren<QPushButton*>()) {
        if (button->isVisible()) {
            EXPECT_FALSE(button->accessibleName().isEmpty()) << button->text().toStdString();
        }
    }

    QAccessibleInterface* sizes = QAccessible::queryAccessibleInterface(lists()[0]);
    ASSERT_NE(sizes, nullptr);
    ASSERT_NE(sizes->actionInterface(), nullptr);
    EXPECT_TRUE(sizes->actionInterface()->actionNames().contains(
        QAccessibleActionInterface::showMenuAction()));
    sizes->actionInterface()->doAction(QAccessibleActionInterface::showMenuAction());
    WAIT_UNTIL(lists()[0]->view()->isVisible());
    lists()[0]->hidePopup();
}

TEST_F(PointerOnly, FailedSavesGatherInOneWarningBesideTheGame) {
    std::filesystem::remove_all(config_file());
    // A directory standing where the file belongs makes each save fail with the same "Is a
    // directory", whatever the user's permissions. The removal before it is needed because a file
    // left by an earlier test would block creating the directory.
    std::filesystem::create_directories(config_file());
    start(GridSize::Size4x4, AppTheme::Ferra);
    ::testing::internal::CaptureStderr();
    program->dispatch(msg::ThemeSelected{AppTheme::Light});
    // The save fails in the background, and there is no dialog until that failure has been
    // reported to the window.
    WAIT_UNTIL(window->save_failures().dialog() != nullptr);
    QMessageBox* warning = window->save_failures().dialog();
    WAIT_UNTIL(warning->isVisible());
    // The cause once, then what becomes of the change, as the notification would say them.
    const QString line = QStringLiteral("配置保存失败：Is a directory");
    EXPECT_EQ(warning->text(), line);
    EXPECT_EQ(warning->informativeText(),
              QStringLiteral("更改已保留，会在下次保存成功时一并写入，关闭窗口时也会再试一次。"));
    EXPECT_EQ(warning->icon(), QMessageBox::Warning);
    EXPECT_EQ(warning->windowModality(), Qt::NonModal);
    EXPECT_TRUE(warning->isWindow());
    EXPECT_EQ(warning->parentWidget(), window.get()) << "transient for the main window";
    EXPECT_EQ(warning->windowTitle(), window->windowTitle());
    // It does not take the keyboard from the board.
    EXPECT_TRUE(warning->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(warning->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));

    // The game goes on underneath, and the next failure joins the open warning.
    press(1);
    EXPECT_EQ(program->state().next_number, 2);
    program->dispatch(msg::GridSizeSelected{GridSize::Size3x3});
    // The same cause is listed a second time, not merged, so the number of lines tells the number
    // of failed saves.
    WAIT_UNTIL((warning->text()) == (line + QLatin1Char('\n') + line));
    EXPECT_EQ(window->save_failures().dialog(), warning);
    // Both failures must have been printed before the captured text is read.
    program->wait_for_saves();
    // Standard error keeps its lines (among the offscreen platform's own notes).
    const std::string errors = ::testing::internal::GetCapturedStderr();
    const std::string printed = "❌ 保存失败: 保存失败: 配置保存失败：Is a directory\n";
    const auto first = errors.find(printed);
    ASSERT_NE(first, std::string::npos) << errors;
    // Searches on from the end of the first match, so one printed line cannot count as both.
    EXPECT_NE(errors.find(printed, first + printed.size()), std::string::npos) << errors;

    // Once dismissed, a later failure opens a fresh warning.
    warning->accept();
    // The dismissed dialog is deleted later; until that has happened `dialog()` cannot be expected
    // to be null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(window->save_failures().dialog(), nullptr);
    ::testing::internal::CaptureStderr();
    program->dispatch(msg::ThemeSelected{AppTheme::Ferra});
    WAIT_UNTIL(window->save_failures().dialog() != nullptr);
    warning = window->save_failures().dialog();
    // A single line: the failures listed in the dismissed warning are not carried over.
    EXPECT_EQ(warning->text(), line);
    program->wait_for_saves();

    // Its button is drawn in the theme's standard look, and follows a change of theme while open.
    const auto button_fill = [&warning] {
        // Yields an invalid colour when the warning has no button, so the check fails with a
        // message instead of crashing.
        QAbstractButton* ok = warning->buttons().value(0);
        return ok ? ok->grab().toImage().pixelColor(4, ok->height() / 2) : QColor();
    };
    EXPECT_TRUE(close_to(button_fill(), view::look_colours(AppTheme::Ferra, Look::Standard).idle))
        << describe(button_fill());
    program->dispatch(msg::ThemeSelected{AppTheme::Light});
    QCoreApplication::processEvents();
    EXPECT_TRUE(close_to(button_fill(), view::look_colours(AppTheme::Light, Look::Standard).idle))
        << describe(button_fill());
    // The last change of theme fails to save as well. It has to finish while standard error is
    // still captured and the directory still stands, before both are cleared away for later tests.
    program->wait_for_saves();
    ::testing::internal::GetCapturedStderr();
    std::filesystem::remove_all(config_file());
}

// Drives the notice alone, on a plain widget and without a program, so the number and order of
// failures are exact.
TEST(SaveFailureWarning, KeepsTheLastFiveFailuresAndCountsTheEarlierOnes) {
    QWidget window;
    window.resize(500, 600);
    window.show();
    SaveFailureNotice notice(&window);
    const auto failure = [](int i) { return QStringLiteral("第 %1 次").arg(i); };
    // The warning's text when failures `first` to `last` are shown, after `earlier` more.
    const auto shown = [&failure](int earlier, int first, int last) {
        QStringList lines;
        if (earlier > 0) lines.append(QStringLiteral("……另有 %1 条").arg(earlier));
        for (int i = first; i <= last; ++i)
            lines.append(failure(i));
        return lines.join(QLatin1Char('\n'));
    };
    // With no session bus each failure reaches the warning at once; waited for all the same.
    const auto report = [&notice, &failure](int i) {
        // Reported with the prefix that goes to standard error, while the expected lines hold the
        // cause alone: the notice has to strip it.
        notice.report(("❌ 保存失败: 保存失败: " + failure(i)).toStdString());
    };
    for (int i = 1; i <= 5; ++i)
        report(i);
    WAIT_UNTIL(notice.dialog() != nullptr && notice.dialog()->isVisible());
    QMessageBox* warning = notice.dialog();
    WAIT_UNTIL((warning->text()) == (shown(0, 1, 5)));
    const int height_of_five = warning->sizeHint().height();

    report(6);
    WAIT_UNTIL((warning->text()) == (shown(1, 2, 6)));
    // Forty failures later the warning is no taller than with one failure left out.
    const int height_of_six = warning->sizeHint().height();
    for (int i = 7; i <= 46; ++i)
        report(i);
    // Of 46 failures the last five are 42 to 46, which leaves 41 to be counted.
    WAIT_UNTIL((warning->text()) == (shown(41, 42, 46)));
    EXPECT_EQ(notice.dialog(), warning) << "one warning";
    EXPECT_LE(warning->sizeHint().height(), height_of_six);
    // The counting line makes a sixth line. This also shows that the height follows the text,
    // without which the limit above would prove nothing.
    EXPECT_GT(height_of_six, height_of_five);

    // A warning opened afresh starts counting afresh.
    warning->accept();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(notice.dialog(), nullptr);
    report(47);
    WAIT_UNTIL(notice.dialog() != nullptr);
    // The text is the failure alone, with no line about the 46 before it.
    EXPECT_EQ(notice.dialog()->text(), failure(47));
}

// The question blocks in its own event loop, so a timer set up beforehand does the work from
// inside: it finds the dialog, takes a picture before and after Tab, and closes it.
TEST(BrokenConfigDialog, FramesTheButtonTheKeyboardMovesTo) {
    QImage before, after;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) return;
        // Stopped before anything waits, because waiting handles events and would let the timer
        // run this function again inside itself.
        poll.stop();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog, 20000));
        before = dialog->grab().toImage();
        // Offscreen no window is active to give the key to, so it goes where the focus is.
        QWidget* focus = dialog->focusWidget();
        QTest::keyClick(focus ? focus : dialog, Qt::Key_Tab);
        after = dialog->grab().toImage();
        // Ends the blocking call below; closing the dialog this way must count as choosing to
        // quit.
        dialog->reject();
    });
    poll.start(10);
    EXPECT_EQ(ask_about_broken_config(QStringLiteral("米沃拉"), QStringLiteral("cause"),
                                      QStringLiteral("/x/config.toml"), AppTheme::KanagawaDragon),
              BrokenConfigChoice::Quit);
    // Tells a dialog that was never pictured from one whose focus frame is missing.
    ASSERT_FALSE(before.isNull());
    EXPECT_NE(before, after) << "the button the focus moved to shows no frame";
}

// Checks the order of preference and a gap of 8 pixels. In the first case 100 + 500 + 8 = 608, and
// the warning ends at 908 of 1000. It would fit below as well, at 658 to 778 of 800, so the sides
// come before that. At the left, 500 - 8 - 300 = 192; above, 150 - 8 - 120 = 22. In the last case
// the right side has 200 pixels, too few for 300, so the warning is pushed back to 1000 - 300 =
// 700.
TEST(PlaceBeside, TheWarningGoesWhereTheScreenHasRoom) {
    const QRect screen(0, 0, 1000, 800);
    const QSize warning(300, 120);
    struct Case {
        const char* where;
        QRect window;
        QPoint expected;
    };
    const Case cases[] = {
        {"right of the window", {100, 50, 500, 600}, {608, 50}},
        {"left, at the screen's right edge", {500, 50, 500, 600}, {192, 50}},
        {"below, with no room at either side", {0, 0, 1000, 600}, {0, 608}},
        {"above, with no room below", {0, 150, 1000, 650}, {0, 22}},
        // Nowhere whole: on the widest side, kept on the screen.
        {"partly over the window", {0, 0, 800, 800}, {700, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(place_beside(c.window, warning, screen), c.expected) << c.where;
}

} // namespace
} // namespace mivora::ui

int main(int argc, char** argv) {
    // Must be set before the application object exists, as Qt chooses its platform plugin there.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Theme and size choices save the configuration, and Qt keeps caches: all of it goes to a
    // home of the test's own, not the real one.
    QTemporaryDir home;
    if (!home.isValid()) {
        std::fprintf(stderr, "no temporary home: %s\n", qPrintable(home.errorString()));
        return 1;
    }
    // These too come before the application and any program, so that no path is worked out from
    // the real home.
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral(".config")).toUtf8());
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral(".local/share")).toUtf8());
    qputenv("XDG_STATE_HOME", home.filePath(QStringLiteral(".local/state")).toUtf8());
    qputenv("XDG_CACHE_HOME", home.filePath(QStringLiteral(".cache")).toUtf8());
    // No session bus: failed saves show the warning that these tests look at, not a desktop
    // notification (those are tested with the real program, ui/notification_test.py).
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    // Without this the bus could still be found through its usual socket in the runtime directory,
    // even with the address unset.
    qunsetenv("XDG_RUNTIME_DIR");
    // The tests sample pixels at fixed offsets and expect certain sizes, so the style and the font
    // size are fixed here and not taken from the desktop.
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication app(argc, argv);
    QFont font(QStringLiteral("sans-serif"));
    font.setPixelSize(16);
    QApplication::setFont(font);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
