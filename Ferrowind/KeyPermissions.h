#pragma once

#include "Nuvelo/core/B2Authorization.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <unordered_set>
#include <vector>

using CapabilitySet = std::unordered_set<nuvelo::B2Capability>;

// Items joined as a conjunction list in the user's language ("a, b and c"); English where the locale is C.
QString conjunctionList(const QStringList& items);

// The starting points of the new-key form.
enum class KeyPreset { readOnly, readWrite, fullControl, custom };

// Every preset, in declaration order.
const std::vector<KeyPreset>& allKeyPresets();
QString rawValue(KeyPreset preset);
// The preset of exactly that raw value (letter case included); none for any other text.
std::optional<KeyPreset> keyPresetFromRaw(const QString& raw);
CapabilitySet capabilities(KeyPreset preset);

// The capabilities the application offers, grouped and in the user's words, and two texts that sum up a set.
namespace KeyPermissions {

struct Item {
    nuvelo::B2Capability capability;
    QString title;
};

struct Group {
    QString name;
    std::vector<Item> items;
};

// The catalogue: five groups, 30 capabilities.
const std::vector<Group>& groups();
// The catalogue's capabilities, group by group and item by item.
const std::vector<nuvelo::B2Capability>& allCapabilities();

// What a leaked key could delete.
QString riskText(const CapabilitySet& capabilities);
// The key's abilities in a few words ("read, write, delete, share"), or "Full control" / "No file access".
QString shortSummary(const CapabilitySet& capabilities);

// True when the set holds every capability the library knows (more may be present).
bool holdsEverything(const CapabilitySet& capabilities);

} // namespace KeyPermissions
