#pragma once

// JPEG encoding of engine bitmaps (8-bit RGB, alpha dropped).

#include <cstdint>
#include <optional>
#include <string>

namespace nolva::rag::pdf {

inline constexpr int kJpegQuality = 85;

enum class PixelLayout { Gray, Bgr, Bgrx, Bgra, Rgb };

// None when the size or layout is unusable or the encoder fails.
std::optional<std::string> encode_jpeg(const std::uint8_t* pixels, int width, int height,
                                       int stride, PixelLayout layout, int quality = kJpegQuality);

}  // namespace nolva::rag::pdf
