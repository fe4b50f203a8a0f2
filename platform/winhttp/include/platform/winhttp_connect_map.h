#pragma once
// Where a connection really dials. The system dials the port of its
// configured endpoint (443 for a plain server name); on this machine that
// endpoint may live elsewhere. Entries come from the file \etc\hosts.velix
// below the machine root, one a line, "name:port host:port" ('#' starts a
// comment), and from entries a program adds itself, which win over the
// file. A request keeps its own host name (TLS name, Negotiate target,
// Host header); only the address it connects to changes. No entry, no
// change.

#include <functional>
#include <string>
#include <vector>

#include "platform/winhttp.h"

namespace platform {

// from: "name:port", to: "host:port". An empty to removes the entry.
void WinHttpMapConnect(std::wstring const& from, std::wstring const& to);
void WinHttpClearConnectMap();

// The "host:port" a connection to name:port dials, or empty for no change.
std::string WinHttpConnectTarget(std::string const& name, INTERNET_PORT port);

// Test hook: the lookup of host names (those a request or a connect-map entry
// dials), in place of the machine's resolver; it gives the addresses (IPv6 in
// brackets), none for an unknown name. An empty function restores the
// machine's resolver. A request with a resolve time-out looks its name up on
// a thread of its own and ends with ERROR_WINHTTP_TIMEOUT at the limit.
void WinHttpTestSetResolver(std::function<std::vector<std::string>(std::string const&)> resolver);

// Test hook: the request's next exchange ends, after the whole body was sent,
// with REQUEST_ERROR 12032 in place of its response headers. A null request:
// the next exchange of any request.
BOOL WinHttpTestFailNextWithResend(HINTERNET request);

// Test hook: the longest sleep of the thread that drives a session between passes
// when nothing wakes it (an hour; 0 restores that).
void WinHttpTestSetEventPollInterval(DWORD milliseconds);

} // namespace platform
