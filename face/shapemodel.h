#pragma once

// Inside face/ only: the shape model's file read without dlib's stream machinery.

#include <QString>

#include <dlib/image_processing/shape_predictor.h>

namespace pictra::face::detail {

// Reads a shape model in dlib's serialization (version 1, binary numbers) from the bytes
// of path; false with the reason in error for anything else. The model is built by the
// constructor that takes the sample points, which gives the same model as dlib's reader.
bool readShapeModel(const QString &path, dlib::shape_predictor &model, QString &error);

} // namespace pictra::face::detail
