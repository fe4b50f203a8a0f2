#pragma once
// Journal parameters of a configuration change: what the configuration
// document attached to an "ApplyZemConfiguration" request adds, updates and
// removes, in words people read. A summary of object names is the host names
// joined by ", " in document order, "0" when there are none.

#include <string>

#include "ko/smart_ptr.h"

namespace velix::messaging {
struct IMessage;
} // namespace velix::messaging

namespace xml {
class pdocument;
class pnode;
class pnodelist;
} // namespace xml

namespace Rix {
class IRix;
} // namespace Rix

namespace VelixServer {

struct IWriteHelperNode;

// The configuration document the request's "/ApplyZemConfiguration/Reference"
// names, loaded from the file the receiving side wrote. A body that is not
// XML, a missing reference or attachment raise their own errors; a file that
// does not load raises the invalid-operation error with text 68.
xml::pdocument LoadZemConfigurationDocument(SmartPtr<velix::messaging::IMessage> const& message);

// Adds, in order: the added objects, the updated objects, `removedObjects`,
// whether the document holds a firewall configuration, whether it holds
// firewall removals, and (only when objects are updated) their changed
// properties. True when any of these names something. An empty object text
// (a failed read) counts as something. The document's load failure leaves
// the writer as it was.
bool ParseZemConfigurationMessage(SmartPtr<Rix::IRix> const& rix, SmartPtr<velix::messaging::IMessage> const& message,
                                  std::wstring removedObjects, SmartPtr<IWriteHelperNode> const& writer);

// The host names of the document's objects of that action ("Add", "Update",
// "Remove") that the model holds; objects the model lacks are left out. Any
// failure gives the empty text.
std::wstring ReadConfigurationObjects(SmartPtr<Rix::IRix> const& rix, xml::pdocument const& document,
                                      std::wstring const& action);

// "{Class/SID/SecurityDomainId}" of each corrupted object the document
// removes, joined by ", "; empty when it removes none. A removal without one
// of the three raises the XML library's missing-node error.
std::wstring ReadRemovedCorruptedObjects(SmartPtr<Rix::IRix> const& rix, xml::pdocument const& document);

// One parameter listing, per kind of property, the updated objects that
// carry it; nothing when no object is updated.
void ReadUpdatedObjectProperties(xml::pdocument const& document, SmartPtr<IWriteHelperNode> const& writer);

// The journal items of an alert confirmation ("ConfirmUAEvents"), two
// parameters: for "All" its words and the threat levels, for "Agents" the
// host names of the named agents the model holds and the threat levels, for
// "UAEvents" its words and the alert ids; nothing for any other type. The
// threat levels are their display texts, each once, sorted. A document
// without a root "type" or with a level that is no number raises.
void ParseConfirmUAEventsRequest(SmartPtr<Rix::IRix> const& rix, SmartPtr<IWriteHelperNode> const& writer,
                                 xml::pdocument const& document);

// The decimal number a node of a request holds, optionally signed, blanks
// around it allowed, within [min, max]; any other text raises the argument
// error naming the node rather than reading as 0 or wrapping.
long long ReadDecimalNode(xml::pnode const& node, long long min, long long max);

// The nodes' texts joined by ", "; "0" for none; the node count when the list
// cannot be read.
std::wstring GetNodeListText(xml::pnodelist const& nodes);

} // namespace VelixServer
