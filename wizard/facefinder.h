#pragma once

#include "face/landmarks.h"

#include <QFutureWatcher>
#include <QImage>
#include <QObject>

#include <memory>
#include <optional>

namespace pictra::wizard {

// The wizard's automatic landmarks. The face model loads once per process on a worker
// thread (again only when its file changes); each search runs on a worker too, so no
// window ever waits for either. Results arrive on the thread that owns the finder.
class FaceFinder : public QObject
{
    Q_OBJECT
public:
    explicit FaceFinder(QObject *parent = nullptr);
    ~FaceFinder() override;

    // Starts loading the model unless it is loaded or loading.
    void start();
    // The model is loaded; false while it loads and when it cannot be (no file).
    bool ready() const;
    // The model is known to be missing or unreadable: nothing automatic is offered.
    bool unavailable() const;

    // Searches photo once the model is loaded; found() follows, unless a later search
    // came first. Photos the model cannot search (none loaded) give no found() and are
    // not kept.
    void find(const QImage &photo);
    // Lets go of the photo waiting for the model, so that its holder can give it up (a
    // turn that replaces it); a search already running ends as it would.
    void drop() { m_pending = QImage(); }
    // The latest result, and the photo it belongs to (its cacheKey).
    bool hasResult() const { return m_hasResult; }
    qint64 resultFor() const { return m_resultFor; }
    const std::optional<face::FaceMarks> &result() const { return m_result; }

signals:
    void found();

private:
    void modelLoaded();
    void run();

    QFutureWatcher<std::shared_ptr<face::Detector>> m_model;
    QFutureWatcher<std::optional<face::FaceMarks>> m_search;
    QImage m_pending;
    qint64 m_searching = 0; // cacheKey of the photo being searched
    bool m_hasResult = false;
    qint64 m_resultFor = 0;
    std::optional<face::FaceMarks> m_result;
};

} // namespace pictra::wizard
