// Replaces the program's operator new and delete (every form) so that each
// block given back can be searched for a text before it is freed: a test
// watches for a fragment of a known key and counts the freed blocks that
// still hold it. Linked into its own test program only, since the
// replacement takes the place of the C++ library's and AddressSanitizer's
// operators for the whole program.
#pragma once

#include <cstddef>
#include <string_view>

namespace tindrell::testing {

// From now on every block given back through operator delete, on any thread
// not ignored, is searched for `needle` (at most 128 characters).
void watch_freed_blocks(std::string_view needle);

struct FreedBlockCount {
  std::size_t searched = 0; // blocks freed while watching
  std::size_t holding = 0;  // of those, the ones that held the needle
};

// Stops watching and tells what was seen.
FreedBlockCount stop_watching();

// Blocks freed on the calling thread are not searched: a fake's own copies
// of what it was sent are not the service's.
void ignore_this_thread();

} // namespace tindrell::testing
