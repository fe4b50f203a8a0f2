#pragma once
// Host text (arguments, environment, paths) is UTF-8.

#include <string>
#include <string_view>

namespace platform::process {

std::string Utf8FromWide(std::wstring_view text);
std::wstring WideFromUtf8(std::string_view text);

// The variable through which a child learns its exact command line.
inline constexpr char kCommandLineVariable[] = "VELIX_COMMAND_LINE";
// The variable naming the descriptor and inode of the pipe through which a
// child's ExitProcess hands its parent the whole exit code.
inline constexpr char kExitCodePipeVariable[] = "VELIX_EXIT_CODE_PIPE";
// "HOST PATH<TAB>WINDOWS NAME" of a program started by the name of a share's
// file, which has no name below the machine root: the child's module name
// (the loader reads the same variable).
inline constexpr char kImageNameVariable[] = "VELIX_IMAGE_NAME";
inline constexpr int kExitCodeDescriptor = 3;

} // namespace platform::process
