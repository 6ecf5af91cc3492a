#include "imaging/atomicfile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace pictra::imaging::detail {

namespace {

const QLatin1StringView kPrefix(".pictra-");
const QLatin1StringView kSuffix(".tmp");
constexpr int kRandomChars = 6;

// Writeback of a growing file starts every this many bytes, so that the commit's fsync
// finds most of it written.
constexpr qint64 kWritebackStep = qint64(2) << 20;

// A leftover younger than this may be a second running copy's write in progress.
constexpr qint64 kLeftoverAgeSeconds = 15 * 60;

QString systemError(const QString &what, int error)
{
    return what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error));
}

QString randomTemporaryPath(const QString &folder)
{
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    QString name = kPrefix;
    for (int i = 0; i < kRandomChars; ++i)
        name += QLatin1Char(kChars[QRandomGenerator::global()->bounded(int(sizeof kChars - 1))]);
    return folder + QLatin1Char('/') + name + kSuffix;
}

// fallocate as posix_fallocate reports: without its emulation by writing, which on a
// file system without it would write the whole size once more.
int allocate(int fd, off_t offset, off_t length)
{
    return ::fallocate(fd, 0, offset, length) == 0 ? 0 : errno;
}

} // namespace

FileCalls &fileCalls()
{
    static FileCalls calls{::write, ::fsync, ::rename, allocate};
    return calls;
}

bool syncFolderOf(const QString &path)
{
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const int synced = fileCalls().fsync(fd);
    const int error = errno;
    ::close(fd);
    return synced == 0 || error == EINVAL || error == ENOTSUP;
}

AtomicFile::AtomicFile(const QString &path)
    : m_path(path)
{}

AtomicFile::~AtomicFile()
{
    cancel();
}

bool AtomicFile::open()
{
    cancel();
    m_error.clear();
    m_size = m_writebackFrom = 0;
    QFileInfo info(m_path);
    // A link is followed, so that the file it points at is the one replaced.
    if (info.isSymLink() && !info.canonicalFilePath().isEmpty())
        info = QFileInfo(info.canonicalFilePath());
    m_path = info.absoluteFilePath();
    const QString folder = info.absolutePath();
    if (!QFileInfo(folder).isDir())
        return failWith(QStringLiteral("folder does not exist"));
    if (info.isDir())
        return failWith(QStringLiteral("cannot create file: it is a folder"));
    // A FIFO, socket or device keeps its name: a rename would put a file in its place.
    struct stat target;
    if (::lstat(QFile::encodeName(m_path).constData(), &target) == 0 && !S_ISREG(target.st_mode)
        && !S_ISLNK(target.st_mode))
        return failWith(QStringLiteral("cannot replace it: not a plain file"));

    const QByteArray folderName = QFile::encodeName(folder);
#ifdef O_TMPFILE
    // Nameless until committed: a write killed half way leaves nothing behind.
    m_fd = ::open(folderName.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
#endif
    if (m_fd < 0) {
        for (int attempt = 0; attempt < 100 && m_fd < 0; ++attempt) {
            m_tempPath = randomTemporaryPath(folder);
            m_fd = ::open(QFile::encodeName(m_tempPath).constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
            if (m_fd < 0 && errno != EEXIST)
                break;
        }
        if (m_fd < 0) {
            const int error = errno;
            m_tempPath.clear();
            return failWith(systemError(QStringLiteral("cannot create file"), error));
        }
    }
    struct stat old;
    if (::stat(QFile::encodeName(m_path).constData(), &old) == 0 && S_ISREG(old.st_mode))
        (void)::fchmod(m_fd, old.st_mode & 07777);
    return true;
}

bool AtomicFile::reserve(qint64 size)
{
    if (m_fd < 0)
        return false;
    if (size <= 0)
        return true;
    const int error = fileCalls().fallocate(m_fd, off_t(m_size), off_t(size));
    if (error == 0)
        return true;
    if (error != ENOSPC && error != EDQUOT) {
        // A file system without it: the free space is checked instead.
        struct statvfs disk;
        if (::fstatvfs(m_fd, &disk) != 0 || qint64(disk.f_bavail) * qint64(disk.f_frsize) >= size)
            return true;
    }
    struct statvfs disk;
    const qint64 freeBytes = ::fstatvfs(m_fd, &disk) == 0 ? qint64(disk.f_bavail) * qint64(disk.f_frsize) : 0;
    return failWith(QStringLiteral("not enough free space: %1 MB needed, %2 MB free")
                        .arg((size + (1 << 20) - 1) >> 20)
                        .arg(freeBytes >> 20));
}

bool AtomicFile::write(const char *data, qint64 size)
{
    if (m_fd < 0)
        return false;
    while (size > 0) {
        const ssize_t written = fileCalls().write(m_fd, data, size_t(size));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return failWith(systemError(QStringLiteral("write failed"), written < 0 ? errno : ENOSPC));
        data += written;
        size -= written;
        m_size += written;
    }
#ifdef SYNC_FILE_RANGE_WRITE
    if (m_size - m_writebackFrom >= kWritebackStep) {
        // Only starts the writing: a failure shows at the commit's fsync.
        (void)::sync_file_range(m_fd, m_writebackFrom, m_size - m_writebackFrom, SYNC_FILE_RANGE_WRITE);
        m_writebackFrom = m_size;
    }
#endif
    return true;
}

bool AtomicFile::commit(FolderSync sync)
{
    if (m_fd < 0)
        return false;
    if (fileCalls().fsync(m_fd) != 0)
        return failWith(systemError(QStringLiteral("write failed"), errno));
    if (m_tempPath.isEmpty()) {
        // Give the nameless file its short name, for the rename.
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(m_fd);
        int error = 0;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const QString candidate = randomTemporaryPath(QFileInfo(m_path).absolutePath());
            const QByteArray name = QFile::encodeName(candidate);
            if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD, name.constData(), AT_SYMLINK_FOLLOW) == 0
                || ::linkat(m_fd, "", AT_FDCWD, name.constData(), AT_EMPTY_PATH) == 0) {
                m_tempPath = candidate;
                break;
            }
            error = errno;
            if (error != EEXIST)
                break;
        }
        if (m_tempPath.isEmpty())
            return failWith(systemError(QStringLiteral("cannot replace file"), error));
    }
    const int closed = ::close(m_fd);
    m_fd = -1;
    if (closed != 0)
        return failWith(systemError(QStringLiteral("write failed"), errno));
    if (fileCalls().rename(QFile::encodeName(m_tempPath).constData(), QFile::encodeName(m_path).constData()) != 0)
        return failWith(systemError(QStringLiteral("cannot replace file"), errno));
    m_tempPath.clear();
    // The file is in place for everyone now; a folder that fails to sync does not undo it.
    if (sync == FolderSync::Now)
        (void)syncFolderOf(m_path);
    return true;
}

void AtomicFile::cancel()
{
    closeAndRemove();
}

void AtomicFile::closeAndRemove()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_tempPath.isEmpty()) {
        ::unlink(QFile::encodeName(m_tempPath).constData());
        m_tempPath.clear();
    }
}

bool AtomicFile::failWith(const QString &reason)
{
    if (m_error.isEmpty())
        m_error = reason;
    closeAndRemove();
    return false;
}

bool isTemporaryName(const QString &name)
{
    if (name.size() != kPrefix.size() + kRandomChars + kSuffix.size() || !name.startsWith(kPrefix)
        || !name.endsWith(kSuffix))
        return false;
    for (qsizetype i = kPrefix.size(); i < kPrefix.size() + kRandomChars; ++i) {
        const QChar c = name[i];
        if (!((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9')))
            return false;
    }
    return true;
}

int removeLeftovers(const QString &folder, bool (*also)(const QString &name))
{
    const QDateTime cutoff = QDateTime::currentDateTime().addSecs(-kLeftoverAgeSeconds);
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot);
    int removed = 0;
    for (const QFileInfo &entry : entries) {
        const QString name = entry.fileName();
        if (!isTemporaryName(name) && !(also && also(name)))
            continue;
        if (entry.lastModified() > cutoff)
            continue;
        if (QFile::remove(entry.absoluteFilePath()))
            ++removed;
    }
    return removed;
}

} // namespace pictra::imaging::detail
