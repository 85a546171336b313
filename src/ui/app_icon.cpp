#include "ui/app_icon.hpp"

#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QPixmap>

namespace mivora::ui {

QIcon app_icon() {
    QFile file(QStringLiteral(":/mivora/mivora.png"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    // Read as the PNG it is, by Qt's own reader: recognising it from its content would load
    // every image format plugin (about 250 kB kept in memory) to ask each one.
    QImageReader reader(&file, "png");
    reader.setAutoDetectImageFormat(false);
    const QImage decoded = reader.read();
    if (decoded.isNull()) return {};
    const QImage rgba = decoded.convertToFormat(QImage::Format_RGBA8888);
    const qsizetype expected = qsizetype(rgba.width()) * rgba.height() * 4;
    if (rgba.sizeInBytes() % 4 != 0 || rgba.sizeInBytes() != expected) return {};
    return QIcon(QPixmap::fromImage(rgba));
}

} // namespace mivora::ui
