// A library that a configuration may name as an extension but that has no
// "CreateExtension": it exports something else only.

extern "C" __attribute__((visibility("default"))) int CreateExtensionHost() { return 0; }
