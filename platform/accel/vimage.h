#pragma once
// The vImage conversions the editor plug-ins call, under Accelerate's names,
// types, flags and result codes. Each call works row by row and never
// allocates; rows of any width and padded strides are accepted.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

typedef unsigned long vImagePixelCount;
typedef ssize_t vImage_Error;
typedef uint32_t vImage_Flags;
typedef float Pixel_F;
typedef float Pixel_FFFF[4];
typedef uint8_t Pixel_8888[4];

struct vImage_Buffer {
  void* data;
  vImagePixelCount height;
  vImagePixelCount width;
  size_t rowBytes;
};

enum : vImage_Error {
  kvImageNoError = 0,
  kvImageRoiLargerThanInputBuffer = -21766,
  kvImageInvalidKernelSize = -21767,
  kvImageInvalidEdgeStyle = -21768,
  kvImageInvalidOffset_X = -21769,
  kvImageInvalidOffset_Y = -21770,
  kvImageMemoryAllocationError = -21771,
  kvImageNullPointerArgument = -21772,
  kvImageInvalidParameter = -21773,
  kvImageBufferSizeMismatch = -21774,
  kvImageUnknownFlagsBit = -21775,
  kvImageInternalError = -21776,
  kvImageInvalidRowBytes = -21777,
  kvImageInvalidImageFormat = -21778,
  kvImageColorSyncIsAbsent = -21779,
  kvImageOutOfPlaceOperationRequired = -21780,
  kvImageInvalidImageObject = -21781,
  kvImageInvalidCVImageFormat = -21782,
  kvImageUnsupportedConversion = -21783,
  kvImageCoreVideoIsAbsent = -21784,
};

enum : vImage_Flags {
  kvImageNoFlags = 0,
  kvImageLeaveAlphaUnchanged = 1,
  kvImageCopyInPlace = 2,
  kvImageBackgroundColorFill = 4,
  kvImageEdgeExtend = 8,
  kvImageDoNotTile = 16,
  kvImageHighQualityResampling = 32,
  kvImageTruncateKernel = 64,
  kvImageGetTempBufferSize = 128,
  kvImagePrintDiagnosticsToConsole = 256,
  kvImageNoAllocate = 512,
};

enum {
  kvImageConvert_DitherNone = 0,
  kvImageConvert_DitherOrdered = 1,
  kvImageConvert_DitherOrderedReproducible = 2,
  kvImageConvert_DitherFloydSteinberg = 3,
  kvImageConvert_DitherAtkinson = 4,
};

extern "C" {

// Four floats per pixel to four bytes per pixel. Output channel i takes input
// channel permuteMap[i] (null: identity); that input channel is clamped to
// [minFloat[c], maxFloat[c]] (c = the input channel; NaN counts as the
// minimum), scaled so the range spans 0...255 and rounded to nearest, halves
// up. Only kvImageConvert_DitherNone is offered.
vImage_Error vImageConvert_ARGBFFFFtoARGB8888_dithered(const vImage_Buffer* src, const vImage_Buffer* dest,
                                                       const Pixel_FFFF maxFloat, const Pixel_FFFF minFloat,
                                                       int dither, const uint8_t permuteMap[4],
                                                       vImage_Flags flags);

// Four floats per pixel to one 32-bit word per pixel in host byte order:
// alpha in bits 30-31, then three 10-bit channels in bits 20-29, 10-19, 0-9
// (the 'l10r' surface layout when the map yields A, R, G, B). Output channel
// i takes input channel permuteMap[i]. Float 0 maps to RGB101010RangeMin and
// 1 to RGB101010RangeMax, rounded to nearest and kept within 0...1023;
// alpha is clamped to [0, 1] and rounded to 0...3. NaN gives the lowest code.
vImage_Error vImageConvert_ARGBFFFFToARGB2101010(const vImage_Buffer* src, const vImage_Buffer* dest,
                                                 int32_t RGB101010RangeMin, int32_t RGB101010RangeMax,
                                                 const uint8_t permuteMap[4], vImage_Flags flags);

// Row i of dest = row height-1-i of src, pixels unchanged. src and dest may
// be the same buffer.
vImage_Error vImageVerticalReflect_ARGB8888(const vImage_Buffer* src, const vImage_Buffer* dest,
                                            vImage_Flags flags);

}  // extern "C"
