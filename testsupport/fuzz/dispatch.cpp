// The entry of a module's fuzz program. The program holds every fuzz target
// of its module (one link instead of one per target, and their sources
// compiled several to a translation unit); each target is reached through a
// link in bin/ named after it, so a run picks its target by the name it was
// started under, and libFuzzer's own options stay untouched.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct FuzzEntry {
  const char* name;
  int (*one)(const uint8_t*, size_t);
  int (*init)(int*, char***);
};

}  // namespace

// Declarations of the targets' renamed entries, then the table of them, as
// the build writes them for this program.
#include "fuzz_entries.inc"

namespace {

int (*g_fuzz_target)(const uint8_t*, size_t) = nullptr;

const char* FuzzBaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const char* name = FuzzBaseName((*argv)[0]);
  for (const FuzzEntry& entry : kFuzzEntries) {
    if (std::strcmp(entry.name, name) == 0) {
      g_fuzz_target = entry.one;
      return entry.init != nullptr ? entry.init(argc, argv) : 0;
    }
  }
  std::fprintf(stderr, "%s: no fuzz target of that name; start one of these links to this program:\n",
               name);
  for (const FuzzEntry& entry : kFuzzEntries) std::fprintf(stderr, "  %s\n", entry.name);
  std::exit(2);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return g_fuzz_target(data, size);
}
