// Draws a text as the program draws its labels (the default sans-serif family at a pixel size),
// black on white, into a binary PGM, so the end-to-end test can find that text on the screen.
//   render_text PIXEL_SIZE TEXT OUT.pgm
#include <QFile>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 4) return 64;
    QFont font(QStringLiteral("sans-serif"));
    font.setPixelSize(QString::fromUtf8(argv[1]).toInt());
    const QString text = QString::fromUtf8(argv[2]);
    const QFontMetrics metrics(font);
    QImage image(metrics.horizontalAdvance(text) + 8, metrics.height() + 8,
                 QImage::Format_Grayscale8);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(image.rect(), Qt::AlignCenter, text);
    painter.end();
    QFile out(QString::fromUtf8(argv[3]));
    if (!out.open(QIODevice::WriteOnly)) return 1;
    out.write(QStringLiteral("P5\n%1 %2\n255\n").arg(image.width()).arg(image.height()).toLatin1());
    for (int y = 0; y < image.height(); ++y)
        out.write(reinterpret_cast<const char*>(image.constScanLine(y)), image.width());
    return 0;
}
