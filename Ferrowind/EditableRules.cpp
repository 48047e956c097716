/*
 * Text-form editors for bucket CORS and lifecycle rules: each field holds what the user typed, and
 * b2Rule() turns the fields back into a service rule. A rule built from a loaded one remembers it,
 * and b2Rule() returns it unchanged while no field differs from what the constructor produced.
 * Numbers go through wholeNumber, which accepts only an optional sign and digits after trimming
 * spaces and tabs. problem() gives the first message that blocks saving, and summary() describes
 * in sentences what the rule will do.
 */
#include "EditableRules.h"

#include <QSet>

#include <algorithm>
#include <limits>

namespace {

QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

bool isSpaceOrTab(QChar c)
{
    // Tabs and every Unicode space separator count; line breaks do not, since they separate
    // entries.
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

bool isLineBreak(QChar c)
{
    // These are LF, VT, FF, CR, NEL and the Unicode line and paragraph separators.
    switch (c.unicode()) {
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0085:
    case 0x2028:
    case 0x2029:
        return true;
    default:
        return false;
    }
}

QString joinedLines(const std::vector<std::string>& entries)
{
    QStringList lines;
    for (const auto& entry : entries)
        lines << q(entry);
    return lines.join(u'\n');
}

std::vector<std::string> toStd(const QStringList& list)
{
    std::vector<std::string> out;
    for (const QString& s : list)
        out.push_back(s.toStdString());
    return out;
}

QString dayPhrase(std::int64_t days)
{
    return QString::number(days) + (days == 1 ? QStringLiteral(" day") : QStringLiteral(" days"));
}

// Two day counts added without overflow: their sum can exceed 64 bits, so it is written out from 128.
QString dayPhraseOfSum(std::int64_t a, std::int64_t b)
{
    // Two day counts near the 64-bit limit can overflow; for example, two maximums summed need 65
    // bits. The sum is therefore held in 128 bits, and only a sum outside the 64-bit range takes
    // the digit loop below.
    __int128 sum = static_cast<__int128>(a) + b;
    if (sum >= std::numeric_limits<std::int64_t>::min() && sum <= std::numeric_limits<std::int64_t>::max())
        return dayPhrase(static_cast<std::int64_t>(sum));
    const bool negative = sum < 0;
    // The sum lies within about 2 to the 64th either way, so negating it in 128 bits cannot
    // overflow.
    unsigned __int128 magnitude = negative ? static_cast<unsigned __int128>(-sum) : static_cast<unsigned __int128>(sum);
    QString digits;
    // Here the sum lies outside the 64-bit range, so it is never zero and the loop always writes
    // at least one digit.
    while (magnitude > 0) {
        digits.prepend(QChar(u'0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    }
    return (negative ? QStringLiteral("-") : QString()) + digits + QStringLiteral(" days");
}

} // namespace

QString trimmedSpacesAndTabs(const QString& text)
{
    // Unlike QString::trimmed, this leaves line breaks at the ends in place.
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isSpaceOrTab(text.at(start)))
        ++start;
    while (end > start && isSpaceOrTab(text.at(end - 1)))
        --end;
    return text.mid(start, end - start);
}

std::optional<std::int64_t> wholeNumber(const QString& text)
{
    const QString trimmed = trimmedSpacesAndTabs(text);
    if (trimmed.isEmpty())
        return std::nullopt;
    // A sign alone, inner spaces or any non-digit gives no number: "+", "1 2" and "1.0" all fail.
    qsizetype i = 0;
    bool negative = false;
    if (trimmed.at(0) == u'+' || trimmed.at(0) == u'-') {
        negative = trimmed.at(0) == u'-';
        i = 1;
    }
    if (i == trimmed.size())
        return std::nullopt;
    // Accumulated as a negative number, which reaches the 64-bit minimum too.
    std::int64_t value = 0;
    for (; i < trimmed.size(); ++i) {
        const char16_t c = trimmed.at(i).unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c - u'0';
        // This tests value*10 - digit >= minimum without overflowing. Truncating division rounds
        // the negative bound up, so the test is exact; for example, value -922337203685477580 with
        // digit 8 reaches the minimum exactly.
        if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The 64-bit minimum has no positive counterpart, so "9223372036854775808" is refused
        // while "-9223372036854775808" is accepted.
        if (value == std::numeric_limits<std::int64_t>::min())
            return std::nullopt;
        value = -value;
    }
    return value;
}

// ---- CORS ----

EditableCORSRule::EditableCORSRule(QUuid id, const std::optional<nuvelo::B2CORSRule>& rule) : id(id)
{
    // A new rule starts blank except for a cache duration of 3600 seconds.
    if (!rule) {
        maxAge = QStringLiteral("3600");
        return;
    }
    name = q(rule->corsRuleName);
    origins = joinedLines(rule->allowedOrigins);
    for (const auto& operation : rule->allowedOperations)
        operations.insert(operation.text());
    allowedHeaders = joinedLines(rule->allowedHeaders.value_or(std::vector<std::string>{}));
    exposeHeaders = joinedLines(rule->exposeHeaders.value_or(std::vector<std::string>{}));
    maxAge = QString::number(rule->maxAgeSeconds);
    loaded = rule;
}

QStringList EditableCORSRule::entries(const QString& text)
{
    // Commas and line breaks both separate entries; each piece is trimmed and empty pieces are
    // dropped, so "a, b\n\n c," gives a, b and c.
    QStringList out;
    QString piece;
    auto flush = [&] {
        const QString trimmed = trimmedSpacesAndTabs(piece);
        if (!trimmed.isEmpty())
            out << trimmed;
        piece.clear();
    };
    for (const QChar c : text) {
        if (c == u',' || isLineBreak(c))
            flush();
        else
            piece += c;
    }
    flush();
    return out;
}

bool EditableCORSRule::isBlank() const
{
    // Headers and cache duration are ignored here, so a rule with only those filled in still
    // counts as blank.
    return trimmedSpacesAndTabs(name).isEmpty() && entries(origins).isEmpty() && operations.empty();
}

bool EditableCORSRule::isComplete() const
{
    return !trimmedSpacesAndTabs(name).isEmpty() && !entries(origins).isEmpty() && !operations.empty();
}

std::optional<QString> EditableCORSRule::problem() const
{
    // A blank rule reports no problem at all, even if its cache-duration text is not a number.
    if (isBlank())
        return std::nullopt;
    if (!maxAgeSeconds())
        return QStringLiteral("Cache duration must be a whole number of seconds.");
    if (const auto message = b2Rule().validationMessage())
        return q(*message);
    return std::nullopt;
}

QString EditableCORSRule::summary() const
{
    if (!isComplete())
        return QStringLiteral("A rule needs a name, at least one origin, and at least one operation.");
    const QStringList origin = entries(origins);
    QString subject;
    // Only a list that is exactly "*" counts as any website; "*" together with another origin
    // counts as two listed origins.
    if (origin == QStringList{QStringLiteral("*")})
        subject = QStringLiteral("Any website");
    else if (origin.size() != 1)
        subject = QString::number(origin.size()) + QStringLiteral(" listed origins");
    else
        subject = QStringLiteral("\u201C") + origin.front() + QStringLiteral("\u201D");
    // An operation whose text starts with "s3_" counts as S3-compatible, and any other counts as
    // native.
    const bool anyS3 = std::ranges::any_of(operations, [](const std::string& o) { return o.starts_with("s3_"); });
    const bool anyNative = std::ranges::any_of(operations, [](const std::string& o) { return !o.starts_with("s3_"); });
    QStringList channels;
    if (anyNative)
        channels << QStringLiteral("the B2 native API");
    if (anyS3)
        channels << QStringLiteral("the S3-compatible API");
    const auto count = operations.size();
    QString sentence = subject + QStringLiteral(" may make ") + QString::number(count)
        + (count == 1 ? QStringLiteral(" operation") : QStringLiteral(" operations")) + QStringLiteral(" through ")
        + channels.join(QStringLiteral(" and ")) + u'.';
    if (!anyS3)
        sentence += QStringLiteral(" Nothing through the S3 endpoint, so a browser using an S3 URL will still be blocked.");
    return sentence;
}

nuvelo::B2CORSRule EditableCORSRule::b2Rule() const
{
    // The loaded rule is pushed back through the constructor and compared field by field; if
    // nothing differs it is returned unchanged, keeping anything the text form does not carry.
    if (loaded) {
        const EditableCORSRule asLoaded(id, loaded);
        if (name == asLoaded.name && origins == asLoaded.origins && operations == asLoaded.operations
            && allowedHeaders == asLoaded.allowedHeaders && exposeHeaders == asLoaded.exposeHeaders
            && maxAge == asLoaded.maxAge)
            return *loaded;
    }
    nuvelo::B2CORSRule rule;
    rule.corsRuleName = trimmedSpacesAndTabs(name).toStdString();
    rule.allowedOrigins = toStd(entries(origins));
    for (const auto& operation : operations)
        rule.allowedOperations.emplace_back(operation);
    if (const QStringList headers = entries(allowedHeaders); !headers.isEmpty())
        rule.allowedHeaders = toStd(headers);
    if (const QStringList headers = entries(exposeHeaders); !headers.isEmpty())
        rule.exposeHeaders = toStd(headers);
    // An unparseable cache duration falls back to 3600; problem() reports that case for any rule
    // that is not blank.
    rule.maxAgeSeconds = maxAgeSeconds().value_or(3600);
    return rule;
}

// ---- lifecycle ----

EditableLifecycleRule::EditableLifecycleRule(QUuid id, const std::optional<nuvelo::B2LifecycleRule>& rule) : id(id)
{
    // A new rule leaves every field blank.
    if (!rule)
        return;
    auto text = [](const std::optional<std::int64_t>& n) { return n ? QString::number(*n) : QString(); };
    prefix = q(rule->fileNamePrefix);
    hideAfter = text(rule->daysFromUploadingToHiding);
    deleteAfterHiding = text(rule->daysFromHidingToDeleting);
    cancelUnfinishedAfter = text(rule->daysFromStartingToCancelingUnfinishedLargeFiles);
    loaded = rule;
}

bool EditableLifecycleRule::isBlank() const
{
    return trimmedSpacesAndTabs(prefix).isEmpty() && trimmedSpacesAndTabs(hideAfter).isEmpty()
        && trimmedSpacesAndTabs(deleteAfterHiding).isEmpty() && trimmedSpacesAndTabs(cancelUnfinishedAfter).isEmpty();
}

bool EditableLifecycleRule::setsAnyDays() const
{
    return days(hideAfter) || days(deleteAfterHiding) || days(cancelUnfinishedAfter);
}

std::optional<QString> EditableLifecycleRule::problem() const
{
    // Each filled day field must parse and be at least 1; blank fields are skipped.
    for (const QString* field : {&hideAfter, &deleteAfterHiding, &cancelUnfinishedAfter}) {
        if (trimmedSpacesAndTabs(*field).isEmpty())
            continue;
        const auto value = days(*field);
        if (!value)
            return QStringLiteral("Days must be a whole number.");
        if (*value < 1)
            return QStringLiteral("B2 does not accept zero - use 1 day or leave it blank.");
    }
    // A rule with only a prefix, for example, is not blank but sets no days.
    if (!setsAnyDays() && !isBlank())
        return QStringLiteral("This rule does nothing. Set at least one of the three.");
    return std::nullopt;
}

QString EditableLifecycleRule::summary() const
{
    const auto hide = days(hideAfter);
    const auto remove = days(deleteAfterHiding);
    const auto cancel = days(cancelUnfinishedAfter);
    const QString trimmedPrefix = trimmedSpacesAndTabs(prefix);
    const QString subject = trimmedPrefix.isEmpty()
        ? QStringLiteral("Every file in this bucket")
        : QStringLiteral("Files under \u201C") + trimmedPrefix + QStringLiteral("\u201D");
    QStringList sentences;
    // With hide 30 and delete 1 this reads "... hidden 30 days after upload, then permanently
    // deleted 1 day later - gone after about 31 days."
    if (hide && remove)
        sentences << subject + QStringLiteral(" is hidden ") + dayPhrase(*hide)
                + QStringLiteral(" after upload, then permanently deleted ") + dayPhrase(*remove)
                + QStringLiteral(" later - gone after about ") + dayPhraseOfSum(*hide, *remove) + u'.';
    else if (hide)
        sentences << subject + QStringLiteral(" is hidden ") + dayPhrase(*hide)
                + QStringLiteral(" after upload, then kept indefinitely and billed for, because nothing deletes "
                                 "hidden versions.");
    else if (remove)
        sentences << subject + QStringLiteral(", once hidden or replaced by a newer version, is permanently deleted ")
                + dayPhrase(*remove) + QStringLiteral(" later. Nothing is hidden automatically.");
    if (cancel)
        sentences << QStringLiteral("Unfinished large uploads are cancelled after ") + dayPhrase(*cancel)
                + QStringLiteral(", releasing parts that are otherwise billed and invisible.");
    if (!sentences.isEmpty())
        return sentences.join(u' ');
    return isBlank() ? QStringLiteral("Set at least one of the three to say what this rule does.")
                     : QStringLiteral("This rule does nothing.");
}

nuvelo::B2LifecycleRule EditableLifecycleRule::b2Rule() const
{
    // A rule the user left alone goes back byte for byte: trimming its prefix would retarget it.
    if (loaded) {
        const EditableLifecycleRule asLoaded(id, loaded);
        if (prefix == asLoaded.prefix && hideAfter == asLoaded.hideAfter
            && deleteAfterHiding == asLoaded.deleteAfterHiding
            && cancelUnfinishedAfter == asLoaded.cancelUnfinishedAfter)
            return *loaded;
    }
    // An edited rule is saved with its prefix trimmed and each day field parsed; a field that does
    // not parse is sent as unset.
    return nuvelo::B2LifecycleRule{trimmedSpacesAndTabs(prefix).toStdString(), days(hideAfter),
                                   days(deleteAfterHiding), days(cancelUnfinishedAfter)};
}

std::optional<QString> lifecycleRulesProblem(const std::vector<EditableLifecycleRule>& rules)
{
    if (rules.size() > static_cast<std::size_t>(maxLifecycleRules))
        return QStringLiteral("B2 allows at most %1 rules on a bucket.").arg(maxLifecycleRules);
    // While any rule sets no days, prefixes are not compared and this returns no problem, leaving
    // that rule's own problem() to report it.
    if (std::ranges::any_of(rules, [](const EditableLifecycleRule& r) { return !r.setsAnyDays(); }))
        return std::nullopt;
    QSet<QString> prefixes;
    for (const auto& rule : rules) {
        // Prefixes are compared after trimming, so " logs/" and "logs/" clash, and so do two empty
        // prefixes.
        const QString prefix = trimmedSpacesAndTabs(rule.prefix);
        if (prefixes.contains(prefix))
            return QStringLiteral("Two rules have the same prefix. Combine them into one.");
        prefixes.insert(prefix);
    }
    return std::nullopt;
}
