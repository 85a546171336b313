// The floor for the start-up measurement: a plain Qt Widgets window with the texts and the 36
// buttons of the 6 × 6 main screen, in the program's font and window size, and nothing else.
// Prints the CLOCK_MONOTONIC time of its first paint, and how long after main() it came.
#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace {

// Set by the first statement of main() and read in the first paint, so the interval covers
// building QApplication and the widgets.
std::chrono::steady_clock::time_point started;

// On Linux this clock is shared by all processes, so a reading taken before launch can be
// subtracted from it. 5 s and 20 ns give 5000000020.
long long monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

class Window : public QWidget {
protected:
    void paintEvent(QPaintEvent* event) override {
        QWidget::paintEvent(event);
        // Qt calls this again for later repaints; the flag lets only the first one print.
        if (painted_) return;
        painted_ = true;
        const auto since_main = std::chrono::steady_clock::now() - started;
        std::printf(
            "first_paint_monotonic_ns %lld\nfirst_paint_since_main_us %lld\n", monotonic_ns(),
            (long long)std::chrono::duration_cast<std::chrono::microseconds>(since_main).count());
        // Output to a pipe is fully buffered, and the event loop keeps the process alive, so a
        // reader would otherwise wait until exit.
        std::fflush(stdout);
    }

private:
    bool painted_ = false;
};

} // namespace

int main(int argc, char** argv) {
    started = std::chrono::steady_clock::now();
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication app(argc, argv);
    QFont font(QStringLiteral("sans-serif"));
    font.setPixelSize(16);
    // Set before any widget exists, so all are laid out in this font from the start.
    QApplication::setFont(font);

    Window window;
    window.resize(500, 600);
    // The layout hands its widgets to the window, which deletes them; the window itself goes
    // before the application object.
    auto* column = new QVBoxLayout(&window);
    column->addWidget(new QLabel(QStringLiteral(" 请按顺序点击：1")));
    auto* controls = new QHBoxLayout;
    controls->addWidget(new QPushButton(QStringLiteral("重新开始")));
    controls->addWidget(new QLabel(QStringLiteral("难度:")));
    auto* size = new QComboBox;
    size->addItems({QStringLiteral("6×6")});
    controls->addWidget(size);
    controls->addWidget(new QLabel(QStringLiteral("皮肤:")));
    auto* theme = new QComboBox;
    theme->addItems({QStringLiteral("KanagawaDragon")});
    controls->addWidget(theme);
    column->addLayout(controls);
    auto* board = new QGridLayout;
    for (int i = 0; i < 36; ++i) {
        auto* cell = new QPushButton(QString::number(i + 1));
        cell->setFixedSize(60, 60);
        // Fills row by row: i = 8, labelled 9, lands in row 1, column 2.
        board->addWidget(cell, i / 6, i % 6);
    }
    column->addLayout(board);
    auto* footer = new QHBoxLayout;
    footer->addWidget(new QPushButton(QStringLiteral("排行榜")));
    footer->addWidget(new QPushButton(QStringLiteral("捐助")));
    column->addLayout(footer);
    window.show();
    return app.exec();
}
