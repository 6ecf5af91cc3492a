#include "wizard/facefinder.h"

#include <QMutex>
#include <QtConcurrent>

#include <memory>
#include <utility>

namespace pictra::wizard {

namespace {

// The one model of the process and the file it came from.
struct SharedModel
{
    QMutex lock;
    QString path;
    QFuture<std::shared_ptr<face::Detector>> future;
};

SharedModel &sharedModel()
{
    static SharedModel model;
    return model;
}

QFuture<std::shared_ptr<face::Detector>> modelFuture()
{
    SharedModel &shared = sharedModel();
    QMutexLocker locker(&shared.lock);
    const QString path = face::Detector::modelPath();
    if (!shared.future.isValid() || shared.path != path) {
        shared.path = path;
        shared.future = QtConcurrent::run([path] { return face::Detector::load(path); });
    }
    return shared.future;
}

} // namespace

FaceFinder::FaceFinder(QObject *parent)
    : QObject(parent)
{
    connect(&m_model, &QFutureWatcherBase::finished, this, [this] { modelLoaded(); });
    connect(&m_search, &QFutureWatcherBase::finished, this, [this] {
        const qint64 key = m_searching;
        m_searching = 0;
        if (m_pending.isNull() || m_pending.cacheKey() == key) {
            m_pending = QImage();
            m_result = m_search.result();
            m_resultFor = key;
            m_hasResult = true;
            emit found();
        }
        run();
    });
}

FaceFinder::~FaceFinder()
{
    // A running search holds its own copy of the photo and the model; it ends unseen.
    m_search.disconnect(this);
    m_model.disconnect(this);
}

void FaceFinder::start()
{
    if (!m_model.future().isValid())
        m_model.setFuture(modelFuture());
}

bool FaceFinder::ready() const
{
    return m_model.isFinished() && m_model.future().isValid() && m_model.result() != nullptr;
}

bool FaceFinder::unavailable() const
{
    return m_model.isFinished() && m_model.future().isValid() && m_model.result() == nullptr;
}

void FaceFinder::find(const QImage &photo)
{
    start();
    if (unavailable()) {
        m_pending = QImage();
        return;
    }
    m_pending = photo;
    if (m_hasResult && !photo.isNull() && m_resultFor == photo.cacheKey() && m_searching == 0) {
        m_pending = QImage();
        emit found();
        return;
    }
    run();
}

void FaceFinder::modelLoaded()
{
    // A photo no model will search is not held.
    if (unavailable())
        m_pending = QImage();
    run();
}

void FaceFinder::run()
{
    if (m_pending.isNull() || m_searching != 0 || !ready())
        return;
    const std::shared_ptr<face::Detector> detector = m_model.result();
    m_searching = m_pending.cacheKey();
    // The search holds the photo only until it has its reduced copy, so that a turn
    // started meanwhile can work on the photo in place.
    auto held = std::make_shared<QImage>(std::exchange(m_pending, QImage()));
    m_search.setFuture(QtConcurrent::run([detector, held] {
        QImage photo = std::exchange(*held, QImage());
        const QSize size = photo.size();
        const QImage work = face::workingCopy(photo);
        photo = QImage();
        return detector->detectOnCopy(work, size);
    }));
}

} // namespace pictra::wizard
