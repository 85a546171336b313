// Writes the window icon at the sizes of the hicolor icon theme: icon_sizes <source.png>
// <output folder> <size>... makes <output folder>/<size>x<size>/mivora.png for every size.
#include <QDir>
#include <QImage>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fputs("usage: icon_sizes <source.png> <output folder> <size>...\n", stderr);
        return 2;
    }
    const QImage source(QString::fromLocal8Bit(argv[1]));
    if (source.isNull()) {
        std::fprintf(stderr, "icon_sizes: cannot read %s\n", argv[1]);
        return 1;
    }
    const QImage rgba = source.convertToFormat(QImage::Format_ARGB32);
    for (int i = 3; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        // Only scaled down: larger sizes would add blur and no detail.
        if (size <= 0 || size > rgba.width() || size > rgba.height()) {
            std::fprintf(stderr, "icon_sizes: size %s is not between 1 and %d\n", argv[i],
                         rgba.width());
            return 2;
        }
        const QString folder = QString::fromLocal8Bit(argv[2]) + "/" + QString::number(size) + "x" +
                               QString::number(size);
        const QString file = folder + "/mivora.png";
        if (!QDir().mkpath(folder) ||
            !rgba.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                 .save(file, "PNG")) {
            std::fprintf(stderr, "icon_sizes: cannot write %s\n", file.toLocal8Bit().constData());
            return 1;
        }
    }
    return 0;
}
