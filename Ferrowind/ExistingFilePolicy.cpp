/*
 * Converts the download conflict policy between its enum, the text stored under the
 * "existingFilePolicy" setting and the label shown in settings. Reading turns any text other than
 * the two known names, empty included, into keepBoth. Writing and labelling handle keepBoth after
 * the switch, so rawValue followed by fromRawValue gives back each of the three values unchanged.
 */
#include "Ferrowind/ExistingFilePolicy.h"

#include "Ferrowind/Settings.h"

ExistingFilePolicy::Value ExistingFilePolicy::current(const Settings& settings)
{
    return fromRawValue(settings.value(QStringLiteral("existingFilePolicy")).toString());
}

ExistingFilePolicy::Value ExistingFilePolicy::fromRawValue(const QString& raw)
{
    if (raw == QLatin1String("replace"))
        return replace;
    if (raw == QLatin1String("skip"))
        return skip;
    return keepBoth;
}

QString ExistingFilePolicy::rawValue(Value value)
{
    switch (value) {
    case replace:
        return QStringLiteral("replace");
    case skip:
        return QStringLiteral("skip");
    case keepBoth:
        break;
    }
    return QStringLiteral("keepBoth");
}

QString ExistingFilePolicy::label(Value value)
{
    switch (value) {
    case replace:
        return QStringLiteral("Replace it");
    case skip:
        return QStringLiteral("Skip the download");
    case keepBoth:
        break;
    }
    return QStringLiteral("Keep both");
}
