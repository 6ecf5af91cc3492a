#pragma once

#include <QString>

#include <sys/types.h>

namespace pictra::imaging::detail {

// The system calls through which AtomicFile writes, syncs and renames; tests replace them
// to make each fail. fsync is also the folder's sync after a rename.
struct FileCalls
{
    ssize_t (*write)(int fd, const void *data, size_t size);
    int (*fsync)(int fd);
    int (*rename)(const char *from, const char *to);
    int (*fallocate)(int fd, off_t offset, off_t length); // an error number, or 0
};
FileCalls &fileCalls();

// Writes a file so that it either appears whole under its name or not at all: the
// bytes go to a temporary file in the same folder, which replaces the old file only when
// every write succeeded. A folder that does not exist is an error; it is never created.
//
// The temporary file has no name while it is written (where the file system allows) and
// is then named ".pictra-XXXXXX.tmp" for the moment of the rename, a short name of its
// own so that any name the file system accepts can be replaced. After the rename the
// folder is synced, so that after a power cut the new file is the one found. A replaced
// file keeps its permissions; a symbolic link is followed and its target replaced. Only
// a plain file is replaced: a FIFO, socket, device or folder under the name is an error.
class AtomicFile
{
public:
    explicit AtomicFile(const QString &path);
    ~AtomicFile();
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;

    bool open();
    // Sets aside room on the disk for size bytes before they are written, so that a file
    // too large for the free space fails at once, with nothing written; false then.
    bool reserve(qint64 size);
    // Writes all size bytes, or fails (a short write is a failure).
    bool write(const char *data, qint64 size);
    enum class FolderSync { Now, Later };
    // Flushes to disk, checks and renames into place; false leaves the old file as it was.
    // With FolderSync::Later the caller syncs the folder (syncFolderOf), once for several
    // files.
    bool commit(FolderSync sync = FolderSync::Now);
    // Drops everything written; the old file stays.
    void cancel();

    QString errorString() const { return m_error; }
    // The file replaced: the given path, or a link's target once open.
    const QString &path() const { return m_path; }

private:
    bool failWith(const QString &reason);
    void closeAndRemove();

    QString m_path;
    QString m_tempPath; // empty while the file has no name
    int m_fd = -1;
    qint64 m_size = 0; // bytes written
    qint64 m_writebackFrom = 0; // bytes before this are on their way to the disk
    QString m_error;
};

// Syncs the folder holding path, so that a rename in it lasts a power cut. A file system
// that cannot sync folders is taken as synced.
bool syncFolderOf(const QString &path);

// Whether name is one of AtomicFile's temporary names.
bool isTemporaryName(const QString &name);

// Removes the temporary files a killed write left in folder: only AtomicFile's own names
// (and, when also is given, names it matches), only plain files, and only those untouched
// for a quarter of an hour, so that a second running copy's write in progress is kept.
// Returns how many were removed.
int removeLeftovers(const QString &folder, bool (*also)(const QString &name) = nullptr);

} // namespace pictra::imaging::detail
