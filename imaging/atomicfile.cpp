#include "imaging/atomicfile.h"

#include <QFileInfo>

namespace pictra::imaging::detail {

AtomicFile::AtomicFile(const QString &path) : m_file(path)
{
    // Writing in place would leave a half-written file behind on failure.
    m_file.setDirectWriteFallback(false);
}

AtomicFile::~AtomicFile()
{
    cancel();
}

bool AtomicFile::open()
{
    const QFileInfo folder(QFileInfo(m_file.fileName()).absolutePath());
    if (!folder.isDir())
        return failWith(QStringLiteral("folder does not exist"));
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return failWith(QStringLiteral("cannot create file: ") + m_file.errorString());
    m_open = true;
    return true;
}

bool AtomicFile::write(const char *data, qint64 size)
{
    if (!m_open)
        return false;
    while (size > 0) {
        const qint64 written = m_file.write(data, size);
        if (written <= 0 || m_file.error() != QFileDevice::NoError)
            return failWith(QStringLiteral("write failed: ") + m_file.errorString());
        data += written;
        size -= written;
    }
    return true;
}

bool AtomicFile::commit()
{
    if (!m_open)
        return false;
    if (!m_file.flush() || m_file.error() != QFileDevice::NoError)
        return failWith(QStringLiteral("write failed: ") + m_file.errorString());
    m_open = false;
    if (!m_file.commit()) {
        m_error = QStringLiteral("cannot replace file: ") + m_file.errorString();
        return false;
    }
    return true;
}

void AtomicFile::cancel()
{
    if (m_open) {
        m_file.cancelWriting();
        m_file.commit(); // with writing cancelled this only removes the temporary file
        m_open = false;
    }
}

bool AtomicFile::failWith(const QString &reason)
{
    if (m_error.isEmpty())
        m_error = reason;
    cancel();
    return false;
}

} // namespace pictra::imaging::detail
