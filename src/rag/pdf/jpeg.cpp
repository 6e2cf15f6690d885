#include "rag/pdf/jpeg.hpp"

#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#include <vector>

namespace nolva::rag::pdf {
namespace {

struct ErrorMgr {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorMgr*>(cinfo->err);
  std::longjmp(err->jump, 1);
}

void on_message(j_common_ptr) {}

}  // namespace

std::optional<std::string> encode_jpeg(const std::uint8_t* pixels, int width, int height,
                                       int stride, PixelLayout layout, int quality) {
  if (pixels == nullptr || width <= 0 || height <= 0 || width > 65500 || height > 65500) {
    return std::nullopt;
  }
  const int bpp = layout == PixelLayout::Gray                                  ? 1
                  : (layout == PixelLayout::Bgr || layout == PixelLayout::Rgb) ? 3
                                                                               : 4;
  if (stride < width * bpp) return std::nullopt;

  jpeg_compress_struct cinfo{};
  ErrorMgr err{};
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 3);
  cinfo.err = jpeg_std_error(&err.base);
  err.base.error_exit = on_error;
  err.base.output_message = on_message;
  // Everything the jump may skip is declared above; libjpeg's own cleanup runs below.
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return std::nullopt;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &out, &out_size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    const std::uint8_t* src = pixels + static_cast<std::size_t>(cinfo.next_scanline) * stride;
    for (int x = 0; x < width; ++x) {
      std::uint8_t r, g, b;
      switch (layout) {
        case PixelLayout::Gray:
          r = g = b = src[x];
          break;
        case PixelLayout::Rgb:
          r = src[x * 3];
          g = src[x * 3 + 1];
          b = src[x * 3 + 2];
          break;
        case PixelLayout::Bgr:
          b = src[x * 3];
          g = src[x * 3 + 1];
          r = src[x * 3 + 2];
          break;
        default:
          b = src[x * 4];
          g = src[x * 4 + 1];
          r = src[x * 4 + 2];
          break;
      }
      row[x * 3] = r;
      row[x * 3 + 1] = g;
      row[x * 3 + 2] = b;
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string data(reinterpret_cast<const char*>(out), out_size);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return data;
}

}  // namespace nolva::rag::pdf
