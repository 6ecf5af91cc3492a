#include "wizard/facefinder.h"

#include "facemask/facemask.h"

#include <QMutex>
#include <QScopeGuard>
#include <QWaitCondition>
#include <QtConcurrent>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <utility>

#ifdef __GLIBC__
#include <malloc.h>
#endif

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
        // A model that cannot be held (no memory) is unavailable like a missing one; an
        // exception in the future would be thrown again on the thread reading it.
        shared.future = QtConcurrent::run([path]() -> std::shared_ptr<face::Detector> {
            try {
                return face::Detector::load(path);
            } catch (const std::bad_alloc &) {
                return nullptr;
            }
        });
    }
    return shared.future;
}

} // namespace

// A search's photo: handed over when the search starts, let go of once it has the
// reduced copy it searches.
struct FaceFinder::Hold
{
    QMutex lock;
    QWaitCondition released;
    QImage photo; // until the search takes it, unless dropped first
    bool searching = false; // the search took the photo and has not ended
    bool dropped = false; // dropped before the search took it: no result
    // Its photo was dropped or another came: the slow outline of the search is skipped.
    std::atomic<bool> stale = false;
};

FaceFinder::FaceFinder(QObject *parent)
    : QObject(parent)
{
    connect(&m_model, &QFutureWatcherBase::finished, this, [this] { modelLoaded(); });
    connect(&m_search, &QFutureWatcherBase::finished, this, [this] {
        const qint64 key = m_searching;
        const bool dropped = m_hold && m_hold->dropped;
        m_searching = 0;
        m_hold.reset();
        if (!dropped && (m_pending.isNull() || m_pending.cacheKey() == key)) {
            m_pending = QImage();
            m_faces = m_search.result();
            m_result = m_faces.empty() ? std::nullopt : std::optional<face::FaceMarks>(m_faces.front());
            if (m_choice) {
                if (const std::optional<size_t> chosen = matches(m_faces, *m_choice))
                    m_result = m_faces[*chosen];
            }
            m_resultFor = key;
            m_hasResult = true;
            m_refined = false;
            emit found();
        }
        run();
    });
}

FaceFinder::~FaceFinder()
{
    // A running search holds its own copy of the photo and the model; it ends unseen. One
    // that has not started ends at once.
    (void)drop();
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
    if (m_hold && m_searching != photo.cacheKey())
        m_hold->stale = true;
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
    if (unavailable()) {
        m_pending = QImage();
        emit modelMissing();
    }
    run();
}

void FaceFinder::run()
{
    if (m_pending.isNull() || m_searching != 0 || !ready())
        return;
    const std::shared_ptr<face::Detector> detector = m_model.result();
    m_searching = m_pending.cacheKey();
    // The search holds the photo only until it has its reduced copy, so that a turn
    // started meanwhile can work on the photo in place once the search has ended.
    auto hold = std::make_shared<Hold>();
    hold->photo = std::exchange(m_pending, QImage());
    m_hold = hold;
    m_search.setFuture(QtConcurrent::run([detector, hold]() -> std::vector<face::FaceMarks> {
        QImage photo;
        {
            QMutexLocker locker(&hold->lock);
            photo = std::exchange(hold->photo, QImage());
            hold->dropped = photo.isNull();
            hold->searching = !hold->dropped;
        }
        if (photo.isNull())
            return {};
        // However the search ends, one waiting for it goes on.
        const auto ended = qScopeGuard([&hold] {
            QMutexLocker locker(&hold->lock);
            hold->searching = false;
            hold->released.wakeAll();
        });
        const QSize size = photo.size();
        QImage work;
        try {
            work = face::workingCopy(photo);
        } catch (const std::bad_alloc &) {
            // No reduced copy: the search ends without a face.
        }
        photo = QImage();
        std::vector<face::FaceMarks> faces;
        try {
            faces = detector->detectAllOnCopy(work, size);
            // The head tops settled between the hair's edge and the person's outline.
            facemask::settleHeadTops(work, size, faces, [&hold] { return hold->stale.load(); });
        } catch (const std::bad_alloc &) {
            faces.clear();
        }
        work = QImage();
#ifdef __GLIBC__
        // The detector's and the outline's many small work buffers were freed into this
        // worker's heap, which keeps their pages: tens of megabytes beside the photo
        // until the heap is trimmed.
        malloc_trim(0);
#endif
        return faces;
    }));
}

bool FaceFinder::chooseAt(QPointF point)
{
    const std::optional<size_t> at = face::faceAt(m_faces, point);
    if (!at)
        return false;
    const face::FaceMarks &chosen = m_faces[*at];
    m_choice = chosen.box;
    if (m_result && m_result->box == chosen.box)
        return false;
    m_result = chosen;
    return true;
}

void FaceFinder::refine(const QImage &photo)
{
    if (!m_hasResult || m_refined || photo.isNull() || photo.cacheKey() != m_resultFor)
        return;
    m_refined = true;
    face::refineHeadTops(photo, face::workingSize(photo.size()), m_faces);
    if (!m_result)
        return;
    for (const face::FaceMarks &f : m_faces)
        if (f.box == m_result->box)
            m_result = f;
}

void FaceFinder::adopt(const QImage &photo, std::vector<face::FaceMarks> faces, size_t chosen)
{
    if (m_searching != 0 || photo.isNull())
        return;
    m_pending = QImage();
    m_faces = std::move(faces);
    m_result = chosen < m_faces.size() ? std::optional<face::FaceMarks>(m_faces[chosen]) : std::nullopt;
    m_resultFor = photo.cacheKey();
    m_hasResult = true;
    m_refined = false;
}

bool FaceFinder::choose(const QRectF &box)
{
    m_choice = box;
    const std::optional<size_t> at = matches(m_faces, box);
    if (!at || (m_result && m_result->box == m_faces[*at].box))
        return false;
    m_result = m_faces[*at];
    return true;
}

std::optional<size_t> FaceFinder::matches(const std::vector<face::FaceMarks> &faces, const QRectF &box)
{
    std::optional<size_t> best;
    double bestShare = 0.5;
    for (size_t i = 0; i < faces.size(); ++i) {
        const QRectF common = faces[i].box.intersected(box);
        const double smaller = std::min(faces[i].box.width() * faces[i].box.height(), box.width() * box.height());
        if (common.isEmpty() || smaller <= 0)
            continue;
        const double share = common.width() * common.height() / smaller;
        if (share >= bestShare) {
            bestShare = share;
            best = i;
        }
    }
    return best;
}

std::function<void()> FaceFinder::drop()
{
    m_pending = QImage();
    if (!m_hold)
        return [] {};
    std::shared_ptr<Hold> hold = m_hold;
    hold->stale = true;
    {
        QMutexLocker locker(&hold->lock);
        hold->photo = QImage();
        if (!hold->searching)
            return [] {};
    }
    return [hold] {
        QMutexLocker locker(&hold->lock);
        while (hold->searching)
            hold->released.wait(&hold->lock);
    };
}

} // namespace pictra::wizard
