#include "app/session.h"

#include "app/paths.h"
#include "app/settings.h"

#include <cmath>

namespace pictra {

namespace {

const QString kTitleKey = QStringLiteral("title");
const QString kFileKey = QStringLiteral("file");

QString keyOf(Landmark which)
{
    switch (which) {
    case Landmark::Head:
        return QStringLiteral("head");
    case Landmark::Hana:
        return QStringLiteral("hana");
    case Landmark::Ago:
        return QStringLiteral("ago");
    }
    return {};
}

std::optional<int> &slotOf(Landmarks &landmarks, Landmark which)
{
    switch (which) {
    case Landmark::Head:
        return landmarks.head;
    case Landmark::Hana:
        return landmarks.hana;
    case Landmark::Ago:
        break;
    }
    return landmarks.ago;
}

std::optional<int> storedLandmark(const SettingsSnapshot &settings, Landmark which)
{
    bool ok = false;
    const double value = settings.value(kSectionAlbum, keyOf(which)).toDouble(&ok);
    if (!ok || !std::isfinite(value) || std::abs(value) > 2147483647.0)
        return std::nullopt;
    return int(std::nearbyint(value));
}

} // namespace

QString PhotoSession::currentWorkingImagePath() const
{
    return title.isEmpty() ? QString() : working_image_path(title);
}

QString PhotoSession::sizeImagePath(QChar code) const
{
    return size_image_path(code, title);
}

PhotoSession PhotoSession::read(const SettingsSnapshot &settings)
{
    PhotoSession session;
    session.readStored(settings);
    return session;
}

PhotoSession PhotoSession::read()
{
    return read(read_settings());
}

void PhotoSession::readStored(const SettingsSnapshot &settings)
{
    // A title that would lead out of the photo folders counts as not set.
    title = settings.value(kSectionAlbum, kTitleKey);
    if (!usableTitle(title))
        title = kNotSet;
    sourcePath = settings.value(kSectionAlbum, kFileKey);
    landmarks.head = storedLandmark(settings, Landmark::Head);
    landmarks.hana = storedLandmark(settings, Landmark::Hana);
    landmarks.ago = storedLandmark(settings, Landmark::Ago);
}

void PhotoSession::readStored()
{
    readStored(read_settings());
}

bool PhotoSession::storePhoto() const
{
    // "file" first: a main window that shows it is not misled by a new title alone.
    return write_setting(kSectionAlbum, kFileKey, sourcePath) && write_setting(kSectionAlbum, kTitleKey, title);
}

QString PhotoSession::storedName(const SettingsSnapshot &settings) const
{
    return settings.value(kSectionAlbumData, working_image_path(title));
}

QString PhotoSession::storedName() const
{
    return read_setting(kSectionAlbumData, working_image_path(title));
}

bool PhotoSession::storeName(const QString &name) const
{
    return write_setting(kSectionAlbumData, working_image_path(title), name);
}

bool storeLandmark(Landmarks &landmarks, Landmark which, int value)
{
    if (!write_setting(kSectionAlbum, keyOf(which), QString::number(value)))
        return false;
    slotOf(landmarks, which) = value;
    return true;
}

} // namespace pictra
