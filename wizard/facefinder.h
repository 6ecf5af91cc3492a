#pragma once

#include "face/landmarks.h"

#include <QFutureWatcher>
#include <QImage>
#include <QObject>
#include <QRectF>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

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
    // Lets go of the photo, so that its holder can give it up (a turn that replaces it):
    // the one waiting for the model and the one a search has not taken yet (that search
    // then ends without a result). A search already running lets go of it when its
    // reduced copy is made, skips its slow outline and ends as it would; the call returned
    // waits for that end, on any thread, so that the search's work buffers are gone before
    // the caller's large work grows beside them.
    std::function<void()> drop();
    // The latest result, and the photo it belongs to (its cacheKey): the chosen face,
    // at first the default one (the largest, then the most central).
    bool hasResult() const { return m_hasResult; }
    qint64 resultFor() const { return m_resultFor; }
    const std::optional<face::FaceMarks> &result() const { return m_result; }
    // Every face of the latest result, the default first.
    const std::vector<face::FaceMarks> &faces() const { return m_faces; }
    // Makes the face whose box holds point (photo pixels) the chosen one and the user's
    // choice; false when no box holds it or it is the chosen one already.
    bool chooseAt(QPointF point);
    // Refines the latest result's head tops on photo, the one it belongs to (the search
    // saw only its reduced copy): once a result, a thousandth of a second or less.
    void refine(const QImage &photo);
    // photo is an edit of the latest result's photo that leaves every face in its place
    // (a new background): the result becomes photo's, with faces[chosen] chosen, and
    // no search of it is made. Nothing happens while a search runs.
    void adopt(const QImage &photo, std::vector<face::FaceMarks> faces, size_t chosen);
    // The person the user chose by a click, by the box of their face (photo pixels). The
    // choice holds for later searches of photos with the same geometry (a new background):
    // their face that matches() it is chosen in place of the default one.
    const std::optional<QRectF> &choice() const { return m_choice; }
    // Makes box the user's choice, and the face of the latest result that matches() it
    // the chosen one; false when none does or it is the chosen one already.
    bool choose(const QRectF &box);
    // The choice moved with its photo (a turn), or none (another photo: the default face
    // again).
    void setChoice(std::optional<QRectF> box) { m_choice = box; }
    // The face of faces whose box overlaps box most, when they share at least half of the
    // smaller one; nothing otherwise.
    static std::optional<size_t> matches(const std::vector<face::FaceMarks> &faces, const QRectF &box);

signals:
    void found();
    // The model turned out missing or unreadable (unavailable() is now true).
    void modelMissing();

private:
    void modelLoaded();
    void run();

    QFutureWatcher<std::shared_ptr<face::Detector>> m_model;
    QFutureWatcher<std::vector<face::FaceMarks>> m_search;
    struct Hold;

    QImage m_pending;
    std::shared_ptr<Hold> m_hold; // the running search's hold on its photo
    qint64 m_searching = 0; // cacheKey of the photo being searched
    bool m_hasResult = false;
    qint64 m_resultFor = 0;
    std::optional<face::FaceMarks> m_result;
    std::vector<face::FaceMarks> m_faces;
    bool m_refined = false;
    std::optional<QRectF> m_choice;
};

} // namespace pictra::wizard
