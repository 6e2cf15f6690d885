#pragma once

// The C functions of the PDF engine library that this area calls, declared by us from the
// engine's public API reference (the shipped library has no headers). Only what we use
// is listed; the table is filled by dlsym in the loader.

#include <cstdint>

namespace nolva::rag::pdf::engine {

// Opaque handles.
using Document = struct DocumentT*;
using Page = struct PageT*;
using TextPage = struct TextPageT*;
using PageObject = struct PageObjectT*;
using PathSegment = struct PathSegmentT*;
using Bitmap = struct BitmapT*;
using Bool = int;

struct Matrix {
  float a, b, c, d, e, f;
};

struct RectF {
  float left, top, right, bottom;
};

struct ImageMetadata {
  unsigned int width;
  unsigned int height;
  float horizontal_dpi;
  float vertical_dpi;
  unsigned int bits_per_pixel;
  int colorspace;
  int marked_content_id;
};

// Page object kinds.
inline constexpr int kObjText = 1;
inline constexpr int kObjPath = 2;
inline constexpr int kObjImage = 3;
inline constexpr int kObjForm = 5;
// Path segment kinds.
inline constexpr int kSegUnknown = -1;
inline constexpr int kSegLineTo = 0;
inline constexpr int kSegBezierTo = 1;
inline constexpr int kSegMoveTo = 2;
// Fill modes.
inline constexpr int kFillNone = 0;
// Bitmap formats.
inline constexpr int kBitmapGray = 1;
inline constexpr int kBitmapBgr = 2;
inline constexpr int kBitmapBgrx = 3;
inline constexpr int kBitmapBgra = 4;
// Render flags.
inline constexpr int kRenderAnnot = 0x01;

struct Api {
  void (*InitLibrary)();
  unsigned long (*GetLastError)();
  Document (*LoadDocument)(const char* path, const char* password);
  void (*CloseDocument)(Document);
  int (*GetPageCount)(Document);
  unsigned long (*GetMetaText)(Document, const char* tag, void* buffer, unsigned long buflen);
  Page (*LoadPage)(Document, int index);
  void (*ClosePage)(Page);
  float (*GetPageWidthF)(Page);
  float (*GetPageHeightF)(Page);

  TextPage (*Text_LoadPage)(Page);
  void (*Text_ClosePage)(TextPage);
  int (*Text_CountChars)(TextPage);
  unsigned int (*Text_GetUnicode)(TextPage, int index);
  int (*Text_IsGenerated)(TextPage, int index);  // 1 yes, 0 no, -1 unknown
  double (*Text_GetFontSize)(TextPage, int index);
  Bool (*Text_GetMatrix)(TextPage, int index, Matrix* matrix);
  int (*Text_GetFontWeight)(TextPage, int index);  // -1 on failure
  Bool (*Text_GetCharOrigin)(TextPage, int index, double* x, double* y);
  Bool (*Text_GetCharBox)(TextPage, int index, double* left, double* right, double* bottom,
                          double* top);
  Bool (*Text_GetLooseCharBox)(TextPage, int index, RectF* rect);
  int (*Text_GetText)(TextPage, int start, int count, unsigned short* result);

  int (*Page_CountObjects)(Page);
  PageObject (*Page_GetObject)(Page, int index);
  int (*PageObj_GetType)(PageObject);
  int (*Path_CountSegments)(PageObject);
  PathSegment (*Path_GetPathSegment)(PageObject, int index);
  Bool (*PathSegment_GetPoint)(PathSegment, float* x, float* y);
  int (*PathSegment_GetType)(PathSegment);
  Bool (*Path_GetDrawMode)(PageObject, int* fillmode, Bool* stroke);
  Bool (*ImageObj_GetImageMetadata)(PageObject, Page, ImageMetadata* metadata);
  Bitmap (*ImageObj_GetRenderedBitmap)(Document, Page, PageObject);

  Bitmap (*Bitmap_Create)(int width, int height, int alpha);
  Bool (*Bitmap_FillRect)(Bitmap, int left, int top, int width, int height, unsigned long color);
  void* (*Bitmap_GetBuffer)(Bitmap);
  int (*Bitmap_GetWidth)(Bitmap);
  int (*Bitmap_GetHeight)(Bitmap);
  int (*Bitmap_GetStride)(Bitmap);
  int (*Bitmap_GetFormat)(Bitmap);
  void (*Bitmap_Destroy)(Bitmap);
  void (*RenderPageBitmap)(Bitmap, Page, int start_x, int start_y, int size_x, int size_y,
                           int rotate, int flags);
};

// The names the table's entries are resolved by, in member order.
#define NOLVA_PDF_ENGINE_SYMBOLS(X)                               \
  X(InitLibrary, "FPDF_InitLibrary")                              \
  X(GetLastError, "FPDF_GetLastError")                            \
  X(LoadDocument, "FPDF_LoadDocument")                            \
  X(CloseDocument, "FPDF_CloseDocument")                          \
  X(GetPageCount, "FPDF_GetPageCount")                            \
  X(GetMetaText, "FPDF_GetMetaText")                              \
  X(LoadPage, "FPDF_LoadPage")                                    \
  X(ClosePage, "FPDF_ClosePage")                                  \
  X(GetPageWidthF, "FPDF_GetPageWidthF")                          \
  X(GetPageHeightF, "FPDF_GetPageHeightF")                        \
  X(Text_LoadPage, "FPDFText_LoadPage")                           \
  X(Text_ClosePage, "FPDFText_ClosePage")                         \
  X(Text_CountChars, "FPDFText_CountChars")                       \
  X(Text_GetUnicode, "FPDFText_GetUnicode")                       \
  X(Text_IsGenerated, "FPDFText_IsGenerated")                     \
  X(Text_GetFontSize, "FPDFText_GetFontSize")                     \
  X(Text_GetMatrix, "FPDFText_GetMatrix")                         \
  X(Text_GetFontWeight, "FPDFText_GetFontWeight")                 \
  X(Text_GetCharOrigin, "FPDFText_GetCharOrigin")                 \
  X(Text_GetCharBox, "FPDFText_GetCharBox")                       \
  X(Text_GetLooseCharBox, "FPDFText_GetLooseCharBox")             \
  X(Text_GetText, "FPDFText_GetText")                             \
  X(Page_CountObjects, "FPDFPage_CountObjects")                   \
  X(Page_GetObject, "FPDFPage_GetObject")                         \
  X(PageObj_GetType, "FPDFPageObj_GetType")                       \
  X(Path_CountSegments, "FPDFPath_CountSegments")                 \
  X(Path_GetPathSegment, "FPDFPath_GetPathSegment")               \
  X(PathSegment_GetPoint, "FPDFPathSegment_GetPoint")             \
  X(PathSegment_GetType, "FPDFPathSegment_GetType")               \
  X(Path_GetDrawMode, "FPDFPath_GetDrawMode")                     \
  X(ImageObj_GetImageMetadata, "FPDFImageObj_GetImageMetadata")   \
  X(ImageObj_GetRenderedBitmap, "FPDFImageObj_GetRenderedBitmap") \
  X(Bitmap_Create, "FPDFBitmap_Create")                           \
  X(Bitmap_FillRect, "FPDFBitmap_FillRect")                       \
  X(Bitmap_GetBuffer, "FPDFBitmap_GetBuffer")                     \
  X(Bitmap_GetWidth, "FPDFBitmap_GetWidth")                       \
  X(Bitmap_GetHeight, "FPDFBitmap_GetHeight")                     \
  X(Bitmap_GetStride, "FPDFBitmap_GetStride")                     \
  X(Bitmap_GetFormat, "FPDFBitmap_GetFormat")                     \
  X(Bitmap_Destroy, "FPDFBitmap_Destroy")                         \
  X(RenderPageBitmap, "FPDF_RenderPageBitmap")

}  // namespace nolva::rag::pdf::engine
