#pragma once
// How a load compares the directory store with the object model: each kind
// of object is split into the records the model already has (stable), the
// model objects the store no longer holds (deleted) and the records new to
// the model (created). Records and objects correspond when their matching
// keys are equal; servers and agents match on the pair (SID, security domain
// id), so that an object that moved to another security domain goes as
// deleted and comes back as created.

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "ko/smart_ptr.h"
#include "rix/rix.h"

namespace Yarrick2 {
struct CDomainInfo;
struct CServerInfo;
struct CContainerInfo;
class ICryptoKey;
} // namespace Yarrick2

namespace VelixServer {

// A matching key: the instance id, and for machine objects the security
// domain id (empty for the other kinds).
using MatchKey = std::pair<std::wstring, std::wstring>;

MatchKey MatchKeyOf(Yarrick2::CDomainInfo const& record);
MatchKey MatchKeyOf(Yarrick2::CServerInfo const& record);
MatchKey MatchKeyOf(Yarrick2::CContainerInfo const& record);
MatchKey MatchKeyOf(Yarrick2::ICryptoKey const& record);
// Of a model object of the kind: its instance id, with the security domain
// id for agents and servers.
MatchKey DomainMatchKey(SmartPtr<Rix::CRixObject> const& object);
MatchKey MachineMatchKey(SmartPtr<Rix::CRixObject> const& object);
MatchKey ContainerMatchKey(SmartPtr<Rix::CRixObject> const& object);
MatchKey CryptoKeyMatchKey(SmartPtr<Rix::CRixObject> const& object);

template <class Record>
struct StoreSplit {
    // Records with a model object, in store order.
    std::vector<Record> stable;
    // Model objects without a record, in model order.
    Rix::ObjectList deleted;
    // Records without a model object, in store order.
    std::vector<Record> created;
};

// Records are moved out of the store list (crypto-key records are owned).
// Both sides are sorted by key and merged once; duplicate keys pair in
// order, the surplus counting as created or deleted.
template <class Record, class RecordKey, class ObjectKey>
StoreSplit<Record> SplitByPresence(std::vector<Record>&& records, Rix::ObjectList const& model,
                                      RecordKey recordKey, ObjectKey objectKey)
{
    std::vector<MatchKey> keys;
    keys.reserve(records.size());
    for (Record const& record : records)
        keys.push_back(recordKey(record));
    std::vector<SmartPtr<Rix::CRixObject>> const objects(model.begin(), model.end());
    std::vector<MatchKey> objectKeys;
    objectKeys.reserve(objects.size());
    for (SmartPtr<Rix::CRixObject> const& object : objects)
        objectKeys.push_back(objectKey(object));

    // Stable sorts of positions keep equal keys in their original order.
    auto const sortedPositions = [](std::vector<MatchKey> const& k) {
        std::vector<std::size_t> positions(k.size());
        std::iota(positions.begin(), positions.end(), std::size_t{0});
        std::stable_sort(positions.begin(), positions.end(),
                         [&k](std::size_t a, std::size_t b) { return k[a] < k[b]; });
        return positions;
    };
    std::vector<std::size_t> const recordOrder = sortedPositions(keys);
    std::vector<std::size_t> const objectOrder = sortedPositions(objectKeys);

    std::vector<bool> recordMatched(records.size(), false);
    std::vector<bool> objectMatched(objects.size(), false);
    for (std::size_t r = 0, o = 0; r < recordOrder.size() && o < objectOrder.size();) {
        MatchKey const& a = keys[recordOrder[r]];
        MatchKey const& b = objectKeys[objectOrder[o]];
        if (a < b) {
            ++r;
        } else if (b < a) {
            ++o;
        } else {
            recordMatched[recordOrder[r++]] = true;
            objectMatched[objectOrder[o++]] = true;
        }
    }

    StoreSplit<Record> split;
    for (std::size_t i = 0; i < records.size(); ++i)
        (recordMatched[i] ? split.stable : split.created).push_back(std::move(records[i]));
    for (std::size_t i = 0; i < objects.size(); ++i)
        if (!objectMatched[i])
            split.deleted.push_back(objects[i]);
    records.clear();
    return split;
}

} // namespace VelixServer
