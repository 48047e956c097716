#pragma once

#include "Nuvelo/account/B2Replication.h"
#include "Nuvelo/core/B2Authorization.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>
#include <unordered_set>
#include <variant>
#include <vector>

class B2Session;

// What a job is for: copy once then finish, or keep copying.
enum class ReplicationIntent { migrate, replicate };

QString intentRawValue(ReplicationIntent intent);
std::optional<ReplicationIntent> intentFromRawValue(const QString& raw);

// Which files a job covers: the whole bucket, or every name starting with a prefix.
struct ReplicationScope {
    std::optional<QString> folderPrefix; // none: everything

    static ReplicationScope everything() { return {}; }
    static ReplicationScope folder(const QString& prefix) { return {prefix}; }
    bool isEverything() const { return !folderPrefix; }
    QString rulePrefix() const { return folderPrefix.value_or(QString()); }

    // {"everything":{}} or {"folder":{"_0":prefix}}.
    QJsonObject toJSON() const;
    // Throws std::runtime_error("Invalid number of keys found, expected one.") unless exactly one case is present.
    static ReplicationScope fromJSON(const QJsonObject& object);

    friend bool operator==(const ReplicationScope&, const ReplicationScope&) = default;
};

// Where the copies go: an existing bucket of the destination account, or one the set-up creates.
struct ReplicationDestination {
    struct Existing {
        QString bucketID;
        QString name;
        friend bool operator==(const Existing&, const Existing&) = default;
    };
    struct New {
        QString name;
        friend bool operator==(const New&, const New&) = default;
    };
    std::variant<Existing, New> value;

    static ReplicationDestination existing(const QString& bucketID, const QString& name) { return {Existing{bucketID, name}}; }
    static ReplicationDestination makeNew(const QString& name) { return {New{name}}; }
    bool isNew() const { return std::holds_alternative<New>(value); }
    // The bucket ID of an existing destination; none for a new one.
    std::optional<QString> existingBucketID() const;
    QString name() const;

    friend bool operator==(const ReplicationDestination&, const ReplicationDestination&) = default;
};

// The plan a wizard hands to the runner.
struct ReplicationPlan {
    ReplicationIntent intent = ReplicationIntent::migrate;
    QString sourceAccountID;
    QString sourceBucketID;
    QString sourceBucketName;
    QString destinationAccountID;
    ReplicationDestination destination = ReplicationDestination::makeNew(QString());
    bool includeExistingFiles = true;
    ReplicationScope scope;
    std::optional<QString> ruleNameSuffix;

    static constexpr int maxRuleNameLength = 64;

    static const std::unordered_set<nuvelo::B2Capability>& sourceKeyCapabilities();
    static const std::unordered_set<nuvelo::B2Capability>& destinationKeyCapabilities();

    using CapabilityTest = std::function<bool(const nuvelo::B2Capability&)>;
    // The first reason the plan cannot run, or none. `sourceHas` tests the source session's key;
    // `destinationHas` the destination session's key.
    static std::optional<QString> problem(const CapabilityTest& sourceHas, const ReplicationPlan& plan,
                                          const CapabilityTest& destinationHas);
    // The same, testing the keys of the two sessions.
    static std::optional<QString> problem(const B2Session& source, const ReplicationPlan& plan,
                                          const B2Session& destination);

    // "<intent>-<destination name>", at most 64 characters, ending with the suffix when there is one.
    QString ruleName() const;
    nuvelo::B2ReplicationRule rule(const QString& destinationBucketID, std::int64_t priority) const;
    static std::int64_t nextPriority(const std::vector<nuvelo::B2ReplicationRule>& rules);

    friend bool operator==(const ReplicationPlan&, const ReplicationPlan&) = default;
};

// Capability names sorted and joined with ", ".
QString capabilityList(const std::unordered_set<nuvelo::B2Capability>& capabilities);
