#pragma once
// The daemon's control socket: a Unix stream socket below the machine root,
// and whole frames read from and written to it.

#include <optional>
#include <string>

#include "control_message.h"

namespace platform::scm {

// The folder and the socket's host path under the current machine root.
std::string SocketFolder();
std::string SocketPath();

// A listening socket (close-on-exec), the stale file of a dead daemon
// replaced; -1 with errno when another daemon listens there already
// (EADDRINUSE) or the socket cannot be made.
int Listen();
// A connection to the daemon; -1 with errno when none listens.
int Connect();

// Whole frames; false when the peer closed or the bytes are not a frame.
bool Send(int socket, Message const& message);
std::optional<Message> Receive(int socket);

// One request and its answer on a new connection; nullopt when no daemon
// answers.
std::optional<Message> Ask(Message const& request);

} // namespace platform::scm
