#pragma once

#include <QChar>
#include <QString>

#include <optional>

namespace pictra {

class SettingsSnapshot;

// How the wizard is opened, and so the step it shows first.
enum class WizardEntry {
    NotSet, // the wizard was not asked for yet
    FromMain, // "設定" of the main window: the load step
    BackFromColour, // back from the colour window: the adjust step when the photo shows
    ToColour, // handed over to the colour window
    WithPhoto, // started with a photo to open: the load step, the stored photo not shown
};

// The three landmarks in image pixels, as the clicks give them; each is empty until set.
struct Landmarks
{
    std::optional<int> head; // Y of the top of the head ("head")
    std::optional<int> hana; // X of the nose ("hana")
    std::optional<int> ago; // Y of the chin ("ago")

    bool complete() const { return head && hana && ago; }
    bool operator==(const Landmarks &) const = default;
};

// The free size that the entry window hands to the trimming window, in millimetres as
// typed ("0" until typed), and height / width once accepted.
struct FreeSize
{
    QString heightMm = QStringLiteral("0");
    QString widthMm = QStringLiteral("0");
    double ratio = 0.0;
};

// The current photo and what the windows hand one another about it, for the life of the
// process. A window is given it when it opens (by its opener, through the navigator), gives
// it to the windows it opens and hands it back when it has changed it. Nothing here is stored by itself: read() and
// the store...() routines are the only ways between it and the settings store, whose
// sections, keys and decimal texts stay as they are on disk.
struct PhotoSession
{
    QString title; // file name of the current photo; empty until one is known
    QString sourcePath; // the photo's full path as the file dialog gave it ("file")
    Landmarks landmarks; // "head", "hana", "ago"
    WizardEntry wizardEntry = WizardEntry::NotSet;
    FreeSize freeSize;

    // The working image of the current photo; empty while no title is known.
    QString currentWorkingImagePath() const;
    // Size image code of the current photo.
    QString sizeImagePath(QChar code) const;

    // The stored photo: "title", "file" and the landmarks as stored ("ERR" or a text that is
    // not a number leaves a landmark empty; a fraction is rounded half to even). The
    // wizard entry and the free size keep their defaults.
    static PhotoSession read(const SettingsSnapshot &settings);
    // The same from one read of the settings file.
    static PhotoSession read();
    // The same into this session; the wizard entry and the free size are kept.
    void readStored(const SettingsSnapshot &settings);
    void readStored();

    // Stores "file" and "title" of this photo; false when either could not be stored.
    [[nodiscard]] bool storePhoto() const;

    // The stored name of this photo: the "album_data" value under its working image path,
    // "ERR" when it has none.
    QString storedName(const SettingsSnapshot &settings) const;
    // The same from a read of the settings file.
    QString storedName() const;
    [[nodiscard]] bool storeName(const QString &name) const;
};

// Which landmark a key names.
enum class Landmark { Head, Hana, Ago };
// Stores one landmark as the decimal text of a 32-bit integer and sets it in landmarks;
// false (and landmarks unchanged) when it could not be stored.
[[nodiscard]] bool storeLandmark(Landmarks &landmarks, Landmark which, int value);

} // namespace pictra
