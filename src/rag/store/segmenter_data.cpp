#include "rag/store/segmenter_data.hpp"

// Generated with the data; including it makes this object change whenever the
// embedded bytes do (the assembler's .incbin is invisible to compiler caches).
#include "rag/store/segmenter_data_stamp.hpp"

__asm__(
    ".pushsection .rodata\n"
    ".balign 16\n"
    ".global nolva_segmenter_data_begin\n"
    ".hidden nolva_segmenter_data_begin\n"
    "nolva_segmenter_data_begin:\n"
    ".incbin \"" NOLVA_SEGMENTER_DATA_PATH
    "\"\n"
    ".global nolva_segmenter_data_end\n"
    ".hidden nolva_segmenter_data_end\n"
    "nolva_segmenter_data_end:\n"
    ".byte 0\n"
    ".popsection\n");

extern "C" const char nolva_segmenter_data_begin[];
extern "C" const char nolva_segmenter_data_end[];

namespace nolva::rag::store {

std::string_view segmenter_data() {
  return {nolva_segmenter_data_begin,
          static_cast<std::size_t>(nolva_segmenter_data_end - nolva_segmenter_data_begin)};
}

std::string_view segmenter_data_digest() { return NOLVA_SEGMENTER_DATA_SHA256; }

}  // namespace nolva::rag::store
