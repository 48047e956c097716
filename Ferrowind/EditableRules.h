#pragma once

#include "Nuvelo/account/B2Bucket.h"
#include "Nuvelo/account/B2CORSRule.h"

#include <QString>
#include <QStringList>
#include <QUuid>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

// A bucket's CORS and lifecycle rules as the bucket editor holds them while the user types: text as typed,
// checked, summarised in plain words and converted for B2 when the bucket is saved. Values only.

// Removes spaces, tabs and the other Unicode space separators from both ends; line breaks stay.
QString trimmedSpacesAndTabs(const QString& text);
// The text, trimmed of spaces and tabs, as a decimal whole number (one optional sign, ASCII digits only, within
// 64 bits); none when nothing remains or it is anything else.
std::optional<std::int64_t> wholeNumber(const QString& text);

struct EditableCORSRule {
    QUuid id;
    QString name;
    QString origins; // one entry per line; a comma also separates
    std::set<std::string> operations; // B2 names, so that they go out sorted
    QString allowedHeaders;
    QString exposeHeaders;
    QString maxAge;
    // The rule as B2 holds it: sent back as it is while the text above still reads as loaded.
    std::optional<nuvelo::B2CORSRule> loaded;

    // Without a rule: everything empty and a cache duration of 3600 seconds.
    explicit EditableCORSRule(QUuid id = QUuid::createUuid(), const std::optional<nuvelo::B2CORSRule>& rule = {});

    // The entries of a list field: split at every line break and comma, trimmed, empty pieces dropped.
    static QStringList entries(const QString& text);
    std::optional<std::int64_t> maxAgeSeconds() const { return wholeNumber(maxAge); }
    bool isBlank() const;
    bool isComplete() const;
    std::optional<QString> problem() const;
    QString summary() const;
    nuvelo::B2CORSRule b2Rule() const;

    friend bool operator==(const EditableCORSRule&, const EditableCORSRule&) = default;
};

struct EditableLifecycleRule {
    QUuid id;
    QString prefix;
    QString hideAfter;
    QString deleteAfterHiding;
    QString cancelUnfinishedAfter;
    // The rule as B2 holds it: sent back as it is while the text above still reads as loaded.
    std::optional<nuvelo::B2LifecycleRule> loaded;

    // Without a rule every field is empty.
    explicit EditableLifecycleRule(QUuid id = QUuid::createUuid(),
                                   const std::optional<nuvelo::B2LifecycleRule>& rule = {});

    static std::optional<std::int64_t> days(const QString& text) { return wholeNumber(text); }
    // No field holds more than spaces and tabs.
    bool isBlank() const;
    // At least one of the three day fields holds a whole number.
    bool setsAnyDays() const;
    std::optional<QString> problem() const;
    QString summary() const;
    nuvelo::B2LifecycleRule b2Rule() const;

    friend bool operator==(const EditableLifecycleRule&, const EditableLifecycleRule&) = default;
};

inline constexpr int maxLifecycleRules = 100;

// The problem of a bucket's rules as a whole: too many, or two with one prefix.
std::optional<QString> lifecycleRulesProblem(const std::vector<EditableLifecycleRule>& rules);
