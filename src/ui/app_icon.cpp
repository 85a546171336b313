#include "ui/app_icon.hpp"

#include <QFile>
#include <QImage>
#include <QPixmap>

namespace mivora::ui {

QIcon app_icon() {
    QFile file(QStringLiteral(":/mivora/mivora.png"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    // The format is recognised from the content.
    const QImage decoded = QImage::fromData(file.readAll());
    if (decoded.isNull()) return {};
    const QImage rgba = decoded.convertToFormat(QImage::Format_RGBA8888);
    const qsizetype expected = qsizetype(rgba.width()) * rgba.height() * 4;
    if (rgba.sizeInBytes() % 4 != 0 || rgba.sizeInBytes() != expected) return {};
    return QIcon(QPixmap::fromImage(rgba));
}

} // namespace mivora::ui
