// A structure-aware mutator for slide files. Byte-level mutation rarely gets past the slide
// reader's cross-checks (a changed width must come with the matching level count, level table
// and directory length), so a share of the mutations instead changes the slide's geometry,
// kind, channels, missing tiles or tile streams and writes a consistent file again, following
// docs/mvx-format.md on its own (no code of the SDK or the slide maker is used). New tiles are
// small flat JPEGs at the true size of their position, so the conversion paths behind the
// reader are reached too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

// Mutates data[0, size) in place into at most maxSize bytes and returns the new size, as
// LLVMFuzzerCustomMutator does. maxPixels bounds the width x height a rebuilt slide states.
std::size_t mutateSlide(std::uint8_t* data, std::size_t size, std::size_t maxSize, unsigned seed,
                        std::uint64_t maxPixels);

}  // namespace fuzz

// libFuzzer's own byte-level mutation.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);
