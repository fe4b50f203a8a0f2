#pragma once
// What a server extension library provides. The administrator names each
// library in "ServerConfig.xml" (/ServerConfiguration/Extensions/Extension,
// attribute "path"); the server loads them in that order at start and calls
// the library's export "CreateExtension" once per entry with its main service
// locator. The object returned must answer IServerExtension: the server starts
// it once the service host has handed over the transport and stops it when the
// server stops, both in configuration order. The server lets go of the object
// before it unloads the library, so the object's destruction may still run
// library code.
//
// Through the locator an extension finds the server's services, the
// messaging framework's extension host (velix::extension::IExtensionHostService)
// and the transport service locator (Halcyra::IExtraLocatorService).

#include "ko/smart_ptr.h"
#include "qe/locator.h"

namespace Halcyra {

struct IServerExtension : virtual SmartPtrObj {
    // Called without the server lock, on the thread that hands over the
    // transport. What it throws fails that handover.
    virtual void Start() = 0;
    // Called under the server lock as the server stops. What it throws is
    // traced; the server stops the other extensions and itself all the same.
    virtual void Stop() = 0;
};

// The export's name and type. The export is extern "C"; it never returns an
// empty pointer, and what it throws fails the server's start.
inline constexpr char kCreateExtensionExport[] = "CreateExtension";
using CreateExtensionFunction = SmartPtr<SmartPtrObj> (*)(SmartPtr<qe::IServiceLocator> mainLocator);

} // namespace Halcyra
