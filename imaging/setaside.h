#pragma once

#include "imaging/result.h"

#include <QByteArray>

namespace pictra::imaging {

// Bytes kept for later outside the program's memory: in a temporary file without a name
// (it goes with the program, however it ends), read back when needed. When no such file
// can be made they are kept in memory instead.
class SetAsideBytes
{
public:
    explicit SetAsideBytes(QByteArray bytes);
    ~SetAsideBytes();
    SetAsideBytes(const SetAsideBytes &) = delete;
    SetAsideBytes &operator=(const SetAsideBytes &) = delete;

    qint64 size() const { return m_size; }
    // They are in the file, not in memory.
    bool inFile() const { return m_fd >= 0; }
    // The bytes as given; may be called from any thread.
    Result<QByteArray> read() const;

private:
    int m_fd = -1;
    qint64 m_size = 0;
    QByteArray m_inMemory; // when there is no file
};

} // namespace pictra::imaging
