#include "imaging/setaside.h"

#include "imaging/progress.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pictra::imaging {

namespace {

// A file of no name in the temporary folder, readable and writable by its owner only;
// -1 when none can be made.
int unnamedFile()
{
    const QString path = QDir::tempPath();
    if (path.isEmpty() || !QFileInfo(path).isDir())
        return -1;
    const QByteArray folder = QFile::encodeName(path);
#ifdef O_TMPFILE
    const int fd = ::open(folder.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0)
        return fd;
#endif
    // Folders whose file system has no unnamed files: a named one, its name gone at once.
    QByteArray name = folder + "/pictra-XXXXXX";
    const int named = ::mkostemp(name.data(), O_CLOEXEC);
    if (named < 0)
        return -1;
    ::unlink(name.constData());
    return named;
}

bool writeAll(int fd, const char *data, qint64 size)
{
    for (qint64 done = 0; done < size;) {
        const ssize_t put = ::pwrite(fd, data + done, size_t(size - done), off_t(done));
        if (put > 0)
            done += put;
        else if (put < 0 && errno != EINTR)
            return false;
        else if (put == 0)
            return false;
    }
    return true;
}

} // namespace

SetAsideBytes::SetAsideBytes(QByteArray bytes)
    : m_size(bytes.size())
{
    if (m_size == 0)
        return;
    m_fd = unnamedFile();
    if (m_fd >= 0 && !writeAll(m_fd, bytes.constData(), m_size)) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (m_fd < 0)
        m_inMemory = std::move(bytes);
}

SetAsideBytes::~SetAsideBytes()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

Result<QByteArray> SetAsideBytes::read() const
{
    if (m_fd < 0)
        return m_inMemory;
    QByteArray bytes;
    bytes.resize(m_size);
    if (bytes.size() != m_size)
        return detail::outOfMemoryFailure();
    char *const data = bytes.data();
    for (qint64 done = 0; done < m_size;) {
        const ssize_t got = ::pread(m_fd, data + done, size_t(m_size - done), off_t(done));
        if (got > 0)
            done += got;
        else if (got == 0)
            return fail(QStringLiteral("set-aside bytes cut short"));
        else if (errno != EINTR)
            return fail(QStringLiteral("read error: ") + QString::fromLocal8Bit(std::strerror(errno)));
    }
    return bytes;
}

} // namespace pictra::imaging
