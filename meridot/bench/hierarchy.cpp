// The hierarchy query ("Scale" "tree") over a model of this server with
// 20,000 agents below it, building the document and saving it, next to an
// anchor measured in the same run: libxml2's xmlTextWriter writing the same
// document to a file in process, walking the same agents of the model and
// reading each one's own values (id, host name, security domain) under its
// lock; what does not vary between agents comes from the query's first
// answer, held as a libxml2 tree. The ratio says how far the query's object
// walk and writer are from a well-kept XML library streaming its answer.

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "halcyra/server_info_service.h"
#include "ko/lock.h"
#include "ko/smart_ptr.h"
#include "ko/value.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "meridot/config/get_zem_hierarchy_activity.h"
#include "platform/account_store.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/exception_holder.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/crypto_key.h"
#include "rixserver/halcyra.h"
#include "rixserver/security_domain.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "server_info_fake.h"

namespace {

using VelixServer::CHalcyra;
using VelixServer::CZemService;

constexpr std::size_t kAgents = 20000;
// Ends in a separator because file names are appended to it directly.
std::wstring const kTemp = L"C:\\Server\\Temp\\";
std::wstring const kDomain = L"d0000000-0000-4000-8000-0000000000b1";
std::wstring const kKey = L"{7e000000-0000-4000-8000-0000000000b1}";
// Used twice: as the key of the session in the model and in the message's header, so that the
// query's session is one the model holds.
std::wstring const kSession = L"5e55104e-0000-4000-8000-0000000000b1";
// Also the stem of the answer's file name, which is how main finds the file.
std::wstring const kMessageId = L"4d0c0000-0000-4000-8000-0000000000b1";

// Directs the answer into kTemp, where main looks for it.
class CBenchServerInfo : public meridot_test::CServerInfoFake {
public:
    std::wstring GetTempDirectory() override { return kTemp; }
};

// Passes requests on to a locator. A service that is not there gives an empty pointer, because Get
// asks IsContains before it calls the locator.
class CBenchProvider : public qe::IServiceProvider {
public:
    explicit CBenchProvider(SmartPtr<qe::IServiceLocator> locator) : m_locator(std::move(locator)) {}
    bool IsContains(qe::TypeInfo const& type, std::wstring const& name) const override
    {
        return m_locator->IsContains(type, name);
    }
    bool IsContains(qe::TypeInfo const& type) const override { return m_locator->IsContains(type); }
    SmartPtr<qe::IService> Get(qe::TypeInfo const& type, std::wstring const& name) const override
    {
        return IsContains(type, name) ? m_locator->Get(type, name) : SmartPtr<qe::IService>();
    }
    SmartPtr<qe::IService> Get(qe::TypeInfo const& type) const override
    {
        return IsContains(type) ? m_locator->Get(type) : SmartPtr<qe::IService>();
    }

private:
    // Shared with main, so services added to the locator after this object was built are found as
    // well.
    SmartPtr<qe::IServiceLocator> m_locator;
};

// The using-declaration makes Run public here, so main can call the activity directly with its
// provider.
class Hierarchy : public VelixServer::CGetZemHierarchyActivity {
public:
    using CGetZemHierarchyActivity::Run;
};

template <class T>
SmartPtr<T> Insert(SmartPtr<Rix::IRix> const& rix, T* object)
{
    // Takes ownership of the raw pointer at once. The typed pointer is returned so that the caller
    // can set values on an object already in the model.
    SmartPtr<T> const held(object);
    SmartPtr<Rix::CRixObject> node(held);
    rix->Insert(node);
    return held;
}

// This server, on, in its security domain with an active key, a console
// session, and the agents directly below it.
void BuildModel(SmartPtr<Rix::IRix> const& rix, Rix::CObjectKey const& selfKey)
{
    // The first key given to a constructor is the parent's, the second the object's own. The
    // domain and this server both stand at the top under g_NullKey; the key lies below the domain,
    // the session and the agents below the server. Server and agents refer to the domain by its
    // id, kDomain.
    Rix::CObjectKey const domainKey = Rix::MakeObjectKey(L"SecurityDomain", L"SecurityDomain", kDomain);
    SmartPtr<VelixServer::CSecurityDomain> const domain =
        Insert(rix, new VelixServer::CSecurityDomain(Rix::g_NullKey, domainKey));
    domain->SetName(L"Alpha");
    SmartPtr<VelixServer::CryptoKey> const key =
        Insert(rix, new VelixServer::CryptoKey(domainKey, Rix::MakeObjectKey(L"CryptoKeyClass", L"CryptoKeyType", kKey)));
    key->SetPublicCryptoKey({1, 2, 3});
    key->SetStatus(VelixServer::CryptoKey::Active);

    SmartPtr<CHalcyra> const self = Insert(rix, new CHalcyra(Rix::g_NullKey, selfKey));
    self->SetHostName(L"srv.alpha.test");
    self->SetSecurityDomainId(kDomain);
    self->SetState(CHalcyra::On);
    self->SetProperties(L"<Properties/>");
    Insert(rix, new VelixServer::CSession(selfKey, Rix::MakeObjectKey(L"Session", L"Logic", kSession)));

    std::wstring const sid = selfKey.GetInstanceID();
    // Replaces the last part of the server's SID. From S-1-5-21-1-2-3-1103 the prefix is
    // S-1-5-21-1-2-3- and the first agent becomes S-1-5-21-1-2-3-10000.
    std::wstring const prefix = sid.substr(0, sid.rfind(L'-')) + L"-";
    for (std::size_t i = 0; i < kAgents; ++i) {
        // Runs from 10000 to 29999, so each number has five digits and the ids and host names are
        // equally long for all agents.
        std::wstring const number = std::to_wstring(10000 + i);
        SmartPtr<CZemService> const agent = Insert(
            rix, new CZemService(selfKey, Rix::MakeObjectKey(L"Service", L"Vantorel", prefix + number), false));
        agent->SetHostName(L"pc" + number + L".alpha.test");
        agent->SetSecurityDomainId(kDomain);
        agent->SetProperties(L"<Properties/>");
    }
}

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Takes a copy, so the caller's order survives the sort. The list must not be empty; with seven
// times the result is the fourth smallest, with an even number it is the upper of the two in the
// middle.
double Median(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The agents' elements in the saved answer, counted on its bytes.
std::size_t CountAgents(std::string const& file)
{
    std::ifstream in(file, std::ios::binary);
    // Stream buffer iterators keep every byte, white space included. The parentheses around the
    // first argument stop the line from being parsed as a function declaration.
    std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string const mark = "class=\"Service\"";
    std::size_t count = 0;
    // Resumes behind each match, and a file that could not be opened gives empty text and so a
    // count of zero.
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + mark.size()))
        ++count;
    return count;
}

// Encodes for libxml2, which takes its text as UTF-8. Each wchar_t is read as one whole code
// point: U+00E9 becomes C3 A9, and U+1D11E becomes F0 9D 84 9E.
std::string Utf8(std::wstring const& text)
{
    std::string out;
    // Exact for ASCII text; anything else makes the string grow.
    out.reserve(text.size());
    for (wchar_t const c : text) {
        auto const u = static_cast<std::uint32_t>(c);
        if (u < 0x80) {
            out += static_cast<char>(u);
        } else if (u < 0x800) {
            out += static_cast<char>(0xC0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else if (u < 0x10000) {
            out += static_cast<char>(0xE0 | (u >> 12));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (u >> 18));
            out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return out;
}

char const* Text(xmlChar const* text) { return reinterpret_cast<char const*>(text); }
xmlChar const* Xml(char const* text) { return reinterpret_cast<xmlChar const*>(text); }

std::string Property(xmlNode const* node, char const* name)
{
    // xmlGetProp returns a copy that the caller must free, or null if the attribute is missing.
    // The text is copied before the release, and a missing attribute looks the same as an empty
    // one.
    xmlChar* const value = xmlGetProp(node, Xml(name));
    std::string out = value ? Text(value) : "";
    xmlFree(value);
    return out;
}

// The node type is tested first, since name and attributes are to be read on elements only. The
// name compared is the local one, without a prefix.
bool IsAgent(xmlNode const* node)
{
    return node->type == XML_ELEMENT_NODE && std::string(Text(node->name)) == "ZemObject" &&
           Property(node, "class") == "Service";
}

// The anchor: the first answer parsed once, and a writer that streams the
// document again from it and the model's agents.
class AnchorWriter {
public:
    AnchorWriter(std::string const& answer, SmartPtr<Rix::IRix> rix, Rix::CObjectKey self)
        : m_document(xmlReadFile(answer.c_str(), nullptr, XML_PARSE_NOBLANKS | XML_PARSE_HUGE)), m_rix(std::move(rix)),
          m_self(std::move(self))
    {
        // If parsing failed, the document is null and the index stays empty; main then sees a
        // wrong count from Agents and stops before Write touches the tree.
        if (m_document)
            Index(xmlDocGetRootElement(m_document));
    }
    // Frees the nodes that m_agents points to as well; they belong to the document.
    ~AnchorWriter() { xmlFreeDoc(m_document); }
    // A copy would hold the same raw document and free it a second time.
    AnchorWriter(AnchorWriter const&) = delete;
    AnchorWriter& operator=(AnchorWriter const&) = delete;

    // Counts distinct ids: two elements with the same id would make this smaller than the number
    // of agents.
    std::size_t Agents() const { return m_agents.size(); }

    // False when the writer failed.
    bool Write(std::string const& file)
    {
        xmlTextWriterPtr const writer = xmlNewTextWriterFilename(file.c_str(), 0);
        if (!writer)
            return false;
        // Assigns rather than accumulates, which clears a failure left by an earlier call. The
        // flag below needs the same reset, or a second Write would leave out all agents.
        m_failed = xmlTextWriterStartDocument(writer, "1.0", "utf-8", nullptr) < 0;
        m_agentsWritten = false;
        Replay(writer, xmlDocGetRootElement(m_document), nullptr);
        // The call stands left of the || so that the document is ended even after an earlier
        // failure.
        m_failed = xmlTextWriterEndDocument(writer) < 0 || m_failed;
        // Flushes and closes the file, so its size can be read once Write has returned, and the
        // time measured in main includes it.
        xmlFreeTextWriter(writer);
        return !m_failed;
    }

private:
    using Overrides = std::map<std::string, std::string>;

    // Stops at an agent and does not look inside it; other elements are searched to any depth.
    void Index(xmlNode* node)
    {
        for (xmlNode* child = node->children; child; child = child->next) {
            if (IsAgent(child))
                m_agents.emplace(Property(child, "id"), child);
            else if (child->type == XML_ELEMENT_NODE)
                Index(child);
        }
    }

    // The overrides apply to this element's own attributes. Its children are replayed without them
    // and keep the values of the first answer.
    void Replay(xmlTextWriterPtr writer, xmlNode const* element, Overrides const* overrides)
    {
        Check(xmlTextWriterStartElement(writer, Xml(Name(element->ns, element->name).c_str())));
        // libxml2 keeps namespace declarations apart from the attributes, so they have to be
        // written separately or the prefixes would be undeclared.
        for (xmlNs const* declared = element->nsDef; declared; declared = declared->next) {
            std::string const name = declared->prefix ? std::string("xmlns:") + Text(declared->prefix) : "xmlns";
            Check(xmlTextWriterWriteAttribute(writer, Xml(name.c_str()), declared->href));
        }
        for (xmlAttr const* attribute = element->properties; attribute; attribute = attribute->next) {
            std::string const name = Name(attribute->ns, attribute->name);
            // An override replaces a value where the element already has that attribute, in its
            // old position; it does not add one.
            if (overrides)
                if (auto const found = overrides->find(name); found != overrides->end()) {
                    Check(xmlTextWriterWriteAttribute(writer, Xml(name.c_str()), Xml(found->second.c_str())));
                    continue;
                }
            // An attribute's value is held in a text child, and an empty attribute has none.
            xmlChar const* const value =
                attribute->children && attribute->children->content ? attribute->children->content : Xml("");
            Check(xmlTextWriterWriteAttribute(writer, Xml(name.c_str()), value));
        }
        for (xmlNode const* child = element->children; child; child = child->next) {
            if (child->type == XML_ELEMENT_NODE && IsAgent(child)) {
                // The agents stand where the first of them stood, in the model's order.
                if (!m_agentsWritten)
                    WriteAgents(writer);
                // The other agent elements in the tree are passed over, so 20,000 of them lead to
                // a single walk of the model.
                m_agentsWritten = true;
            } else if (child->type == XML_ELEMENT_NODE) {
                Replay(writer, child, nullptr);
            } else if (child->type == XML_TEXT_NODE) {
                // The tree holds the text unescaped; the writer escapes it again.
                Check(xmlTextWriterWriteString(writer, child->content));
            } else if (child->type == XML_CDATA_SECTION_NODE) {
                Check(xmlTextWriterWriteCDATA(writer, child->content));
            }
        }
        Check(xmlTextWriterEndElement(writer));
    }

    void WriteAgents(xmlTextWriterPtr writer)
    {
        // One map serves all agents: every key is assigned anew for each, so nothing carries over
        // from the agent before.
        Overrides values;
        for (SmartPtr<Rix::CRixObject> const& object : m_rix->SelectChild(m_self, Rix::MakeObjectClass(L"Service"))) {
            SmartPtr<CZemService> const agent(object);
            {
                // Held while the values are copied out and released at the closing brace, so no
                // agent stays locked during the writing.
                TLock const lock(*agent);
                std::string const id = Utf8(agent->GetKey().GetInstanceID());
                values["id"] = id;
                values["CSID"] = id;
                values["hostName"] = Utf8(agent->GetHostName());
                values["securityDomainId"] = Utf8(agent->GetSecurityDomainId());
            }
            // The agent's own element from the first answer serves as its template. An agent
            // without one marks the run as failed, but the rest are still written.
            auto const found = m_agents.find(values["id"]);
            if (found == m_agents.end()) {
                m_failed = true;
                continue;
            }
            Replay(writer, found->second, &values);
        }
    }

    // The qualified name as the answer spells it.
    static std::string Name(xmlNs const* ns, xmlChar const* local)
    {
        if (!ns || !ns->prefix)
            return Text(local);
        return std::string(Text(ns->prefix)) + ":" + Text(local);
    }

    void Check(int result)
    {
        // The writer functions return a negative number on error. The flag is set and not cleared
        // here, so one failed call anywhere fails the whole Write.
        if (result < 0)
            m_failed = true;
    }

    xmlDoc* m_document;
    SmartPtr<Rix::IRix> m_rix;
    Rix::CObjectKey m_self;
    // Borrowed pointers into m_document, valid as long as it is.
    std::unordered_map<std::string, xmlNode const*> m_agents;
    bool m_agentsWritten = false;
    bool m_failed = false;
};

} // namespace

int main()
{
    // Declared first and so destroyed last, after the services and the model.
    platform::ScopedMachineRoot root;
    // Has to come before the server's key is made, which is built from the computer's SID in the
    // domain.
    if (platform::JoinDomain(L"ALPHA", L"alpha.test") != ERROR_SUCCESS) {
        std::fprintf(stderr, "the machine root could not join its domain\n");
        return 1;
    }
    xml::xml_register_factory(&XmlParser::XmlParserFactory);
    SmartPtr<qe::IServiceLocator> const locator(new qe::CServiceLocator());
    SmartPtr<qe::IServiceProvider> const provider(new CBenchProvider(locator));
    SmartPtr<qe::CNtSystemService> const system(
        new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator())));
    SmartPtr<Rix::IRix> const rix = Rix::CreateRix(nullptr);
    locator->Add(typeid(qe::INtSystemService), SmartPtr<qe::IService>(system));
    locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(new CBenchServerInfo));
    locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(rix)));
    Rix::CObjectKey const selfKey =
        Rix::MakeObjectKey(L"Server", L"Vantorel", system->GetDomainComputerSID()->toString());
    BuildModel(rix, selfKey);

    std::string const folder = platform::HostPathFromWindows(kTemp);
    std::filesystem::create_directories(folder);
    std::string const file = platform::HostPathFromWindows(kTemp + kMessageId + L".vtcfg");
    std::string const anchorFile = folder + "/anchor.xml";
    // Stays empty until the first run has produced an answer to parse.
    std::unique_ptr<AnchorWriter> anchorWriter;

    // Query and anchor take turns, so that both meet the same load of a
    // shared machine; the median of each is kept.
    int const runs = 7;
    std::vector<double> queryTimes, anchorTimes;
    std::uintmax_t bytes = 0;
    std::uintmax_t anchorBytes = 0;
    for (int run = 0; run < runs; ++run) {
        // Without this, the file of an earlier run would satisfy the check for existence after a
        // query that wrote nothing.
        std::filesystem::remove(file);
        SmartPtr<velix::messaging::IMessage> const message = velix::messaging::CreateMessage(
            velix::messaging::GetMessageDefaultVersion(), L"GetZemHierarchy",
            L"<GetZemHierarchy><Scale>tree</Scale></GetZemHierarchy>");
        message->GetHeaders()->GetWellKnownHeaders().SetMessageID(kMessageId);
        message->GetHeaders()->GetWellKnownHeaders().SetSessionID(kSession);
        // A new activity for each run, so no exception of an earlier one is left in its
        // properties.
        Hierarchy query;
        query.SetValue(Hierarchy::m_dpMessage, _value_t(message));

        // The clock covers Run alone; the message and the activity are prepared beforehand.
        auto start = Clock::now();
        query.Run(provider);
        queryTimes.push_back(Since(start));
        // A failure is also looked for in the activity's exception property, where it is present
        // as an object.
        if (query.GetValue(Hierarchy::m_dpException).is_object() || !std::filesystem::exists(file)) {
            std::fprintf(stderr, "the query failed\n");
            return 1;
        }
        bytes = std::filesystem::file_size(file);
        // Counting reads the whole file, so it is done for the first answer and outside the timed
        // stretch.
        if (run == 0 && CountAgents(file) != kAgents) {
            std::fprintf(stderr, "the answer does not hold every agent\n");
            return 1;
        }

        if (run == 0) {
            // Parsing and indexing happen once, before the anchor's clock starts; later runs reuse
            // the tree.
            anchorWriter = std::make_unique<AnchorWriter>(file, rix, selfKey);
            if (anchorWriter->Agents() != kAgents) {
                std::fprintf(stderr, "libxml2 did not read every agent of the answer\n");
                return 1;
            }
        }

        std::filesystem::remove(anchorFile);
        start = Clock::now();
        bool const written = anchorWriter->Write(anchorFile);
        anchorTimes.push_back(Since(start));
        if (!written) {
            std::fprintf(stderr, "the anchor's writer failed\n");
            return 1;
        }
        // The check that follows adds 16 to one side instead of subtracting, because the sizes are
        // unsigned and a negative difference would wrap. Sizes of 1000 and 1016 pass, 1000 and
        // 1017 do not.
        anchorBytes = std::filesystem::file_size(anchorFile);
        // The same document, up to the spelling of its encoding and line ends.
        if (anchorBytes + 16 < bytes || bytes + 16 < anchorBytes) {
            std::fprintf(stderr, "the anchor wrote %ju bytes where the query wrote %ju\n", anchorBytes, bytes);
            return 1;
        }
    }
    double const query = Median(queryTimes);
    double const anchor = Median(anchorTimes);
    // The times are in seconds and printed in milliseconds. A ratio above 1 means that the query
    // took longer than the anchor.
    std::printf("%zu agents, answer of %ju bytes: query %.1f ms; anchor xmlTextWriter, %ju bytes: %.1f ms; ratio "
                "query/anchor %.2f\n",
                kAgents, bytes, query * 1e3, anchorBytes, anchor * 1e3, query / anchor);
    std::filesystem::remove(anchorFile);
    return 0;
}
