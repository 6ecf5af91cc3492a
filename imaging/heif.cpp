#include "imaging/heif.h"

#include <QColorSpace>

#include "imaging/files.h"
#include "imaging/pixelmemory.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <libheif/heif.h>

namespace pictra::imaging::detail {

namespace {

struct ContextDeleter
{
    void operator()(heif_context *c) const { heif_context_free(c); }
};
struct HandleDeleter
{
    void operator()(const heif_image_handle *h) const { heif_image_handle_release(h); }
};
struct ImageDeleter
{
    void operator()(const heif_image *i) const { heif_image_release(i); }
};
struct OptionsDeleter
{
    void operator()(heif_decoding_options *o) const { heif_decoding_options_free(o); }
};

Failure heifFailure(const heif_error &error)
{
    const bool memory = error.code == heif_error_Memory_allocation_error;
    return Failure{QStringLiteral("HEIF: ") + QString::fromUtf8(error.message ? error.message : ""), error.code,
                   memory};
}

// Tile progress, forwarded only when libheif reports it on the thread that asked.
struct TileProgress
{
    Progress *progress;
    std::thread::id caller;
    int total = 0;
};

void startProgress(heif_progress_step, int maxProgress, void *data)
{
    static_cast<TileProgress *>(data)->total = maxProgress;
}

void onProgress(heif_progress_step, int done, void *data)
{
    auto *tiles = static_cast<TileProgress *>(data);
    if (std::this_thread::get_id() == tiles->caller)
        tiles->progress->reportPart(done, tiles->total, 5, 90);
}

void endProgress(heif_progress_step, void *) {}

QColorSpace colourSpaceOf(const heif_image_handle *handle)
{
    const heif_color_profile_type type = heif_image_handle_get_color_profile_type(handle);
    if (type == heif_color_profile_type_prof || type == heif_color_profile_type_rICC) {
        QByteArray icc(qsizetype(heif_image_handle_get_raw_color_profile_size(handle)), Qt::Uninitialized);
        if (!icc.isEmpty() && heif_image_handle_get_raw_color_profile(handle, icc.data()).code == heif_error_Ok)
            return QColorSpace::fromIccProfile(icc);
        return {};
    }
    heif_color_profile_nclx *nclx = nullptr;
    if (heif_image_handle_get_nclx_color_profile(handle, &nclx).code != heif_error_Ok || !nclx)
        return {};
    QColorSpace space;
    if (nclx->color_primaries == heif_color_primaries_SMPTE_EG_432_1
        && (nclx->transfer_characteristics == heif_transfer_characteristic_IEC_61966_2_1
            || nclx->transfer_characteristics == heif_transfer_characteristic_unspecified))
        space = QColorSpace(QColorSpace::DisplayP3);
    heif_nclx_color_profile_free(nclx);
    return space;
}

} // namespace

Result<QImage> decodeHeif(QByteArrayView data, Progress &progress)
{
    static std::once_flag initialised;
    std::call_once(initialised, [] { heif_init(nullptr); });

    std::unique_ptr<heif_context, ContextDeleter> context(heif_context_alloc());
    if (!context)
        return outOfMemoryFailure();
    heif_error error =
        heif_context_read_from_memory_without_copy(context.get(), data.data(), size_t(data.size()), nullptr);
    if (error.code != heif_error_Ok)
        return heifFailure(error);

    heif_image_handle *rawHandle = nullptr;
    error = heif_context_get_primary_image_handle(context.get(), &rawHandle);
    if (error.code != heif_error_Ok)
        return heifFailure(error);
    std::unique_ptr<const heif_image_handle, HandleDeleter> handle(rawHandle);

    const qint64 width = heif_image_handle_get_width(handle.get());
    const qint64 height = heif_image_handle_get_height(handle.get());
    if (width <= 0 || height <= 0)
        return fail(QStringLiteral("HEIF: bad size"));
    if (width * height > kMaxPixels)
        return fail(QStringLiteral("image too large"));
    if (!progress.report(5))
        return abortedFailure();

    const bool alpha = heif_image_handle_has_alpha_channel(handle.get());
    const bool premultiplied = alpha && heif_image_handle_is_premultiplied_alpha(handle.get());
    std::unique_ptr<heif_decoding_options, OptionsDeleter> options(heif_decoding_options_alloc());
    TileProgress tiles{&progress, std::this_thread::get_id()};
    options->ignore_transformations = 0;
    options->start_progress = startProgress;
    options->on_progress = onProgress;
    options->end_progress = endProgress;
    options->progress_user_data = &tiles;
    options->convert_hdr_to_8bit = 1;

    heif_image *rawImage = nullptr;
    error = heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB,
                              alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, options.get());
    if (error.code != heif_error_Ok)
        return heifFailure(error);
    std::unique_ptr<const heif_image, ImageDeleter> decoded(rawImage);
    if (!progress.report(90))
        return abortedFailure();

    int stride = 0;
    const uint8_t *plane = heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
    const int outWidth = heif_image_get_width(decoded.get(), heif_channel_interleaved);
    const int outHeight = heif_image_get_height(decoded.get(), heif_channel_interleaved);
    if (!plane || outWidth <= 0 || outHeight <= 0 || qint64(outWidth) * outHeight > kMaxPixels)
        return fail(QStringLiteral("HEIF: no pixels"));

    QImage image = !alpha ? newRgb32Image(outWidth, outHeight, Pixels::WrittenWhole)
                          : QImage(outWidth, outHeight,
                                   premultiplied ? QImage::Format_ARGB32_Premultiplied : QImage::Format_ARGB32);
    if (image.isNull())
        return outOfMemoryFailure();
    for (int y = 0; y < outHeight; ++y) {
        const uint8_t *in = plane + qsizetype(y) * stride;
        auto *out = reinterpret_cast<QRgb *>(image.scanLine(y));
        if (alpha) {
            for (int x = 0; x < outWidth; ++x, in += 4)
                out[x] = qRgba(in[0], in[1], in[2], in[3]);
        } else {
            for (int x = 0; x < outWidth; ++x, in += 3)
                out[x] = qRgb(in[0], in[1], in[2]);
        }
        if (!progress.reportPart(y + 1, outHeight, 90, 99))
            return abortedFailure();
    }
    const QColorSpace space = colourSpaceOf(handle.get());
    if (space.isValid())
        image.setColorSpace(space);
    return image;
}

Result<QImage> decodeHeifAtLeast(QByteArrayView data, QSize atLeast, Progress &progress)
{
    static std::once_flag initialised;
    std::call_once(initialised, [] { heif_init(nullptr); });

    std::unique_ptr<heif_context, ContextDeleter> context(heif_context_alloc());
    heif_image_handle *rawHandle = nullptr;
    if (!context
        || heif_context_read_from_memory_without_copy(context.get(), data.data(), size_t(data.size()), nullptr).code
               != heif_error_Ok
        || heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok)
        return decodeHeif(data, progress);
    std::unique_ptr<const heif_image_handle, HandleDeleter> primary(rawHandle);

    // The smallest thumbnail that covers the box; sizes are as shown (turns applied).
    const int count = heif_image_handle_get_number_of_thumbnails(primary.get());
    std::vector<heif_item_id> ids(size_t(std::max(0, count)));
    if (count > 0)
        heif_image_handle_get_list_of_thumbnail_IDs(primary.get(), ids.data(), count);
    std::unique_ptr<const heif_image_handle, HandleDeleter> best;
    qint64 bestPixels = 0;
    for (const heif_item_id id : ids) {
        heif_image_handle *raw = nullptr;
        if (heif_image_handle_get_thumbnail(primary.get(), id, &raw).code != heif_error_Ok)
            continue;
        std::unique_ptr<const heif_image_handle, HandleDeleter> thumb(raw);
        const int w = heif_image_handle_get_width(thumb.get()), h = heif_image_handle_get_height(thumb.get());
        const bool covers = w >= atLeast.width() && h >= atLeast.height();
        if (covers && qint64(w) * h <= kMaxPixels && (!best || qint64(w) * h < bestPixels)) {
            bestPixels = qint64(w) * h;
            best = std::move(thumb);
        }
    }
    if (!best)
        return decodeHeif(data, progress);

    heif_image *rawImage = nullptr;
    if (heif_decode_image(best.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code
        != heif_error_Ok)
        return decodeHeif(data, progress);
    std::unique_ptr<const heif_image, ImageDeleter> decoded(rawImage);
    int stride = 0;
    const uint8_t *plane = heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
    const int width = heif_image_get_width(decoded.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(decoded.get(), heif_channel_interleaved);
    if (!plane || width <= 0 || height <= 0)
        return decodeHeif(data, progress);
    QImage image(width, height, QImage::Format_RGB32);
    if (image.isNull())
        return outOfMemoryFailure();
    for (int y = 0; y < height; ++y) {
        const uint8_t *in = plane + qsizetype(y) * stride;
        auto *out = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x, in += 3)
            out[x] = qRgb(in[0], in[1], in[2]);
    }
    const QColorSpace space = colourSpaceOf(primary.get());
    if (space.isValid())
        image.setColorSpace(space);
    return image;
}

} // namespace pictra::imaging::detail
