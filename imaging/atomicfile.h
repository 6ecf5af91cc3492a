#pragma once

#include <QSaveFile>
#include <QString>

namespace pictra::imaging::detail {

// Writes a file so that it either appears whole under its name or not at all: the
// bytes go to a temporary file in the same folder, which replaces the old file only when
// every write succeeded. A folder that does not exist is an error; it is never created.
class AtomicFile
{
public:
    explicit AtomicFile(const QString &path);
    ~AtomicFile();
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;

    bool open();
    // Writes all size bytes, or fails (a short write is a failure).
    bool write(const char *data, qint64 size);
    // Flushes, checks and renames into place; false leaves the old file as it was.
    bool commit();
    // Drops everything written; the old file stays.
    void cancel();

    QString errorString() const { return m_error; }

private:
    bool failWith(const QString &reason);

    QSaveFile m_file;
    QString m_error;
    bool m_open = false;
};

} // namespace pictra::imaging::detail
