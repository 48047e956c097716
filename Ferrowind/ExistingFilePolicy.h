#pragma once

#include <QString>

class Settings;

// What a download does when its file name is taken in the destination folder.
class ExistingFilePolicy {
public:
    enum Value { keepBoth, replace, skip };

    // The user default "existingFilePolicy"; anything but "replace" or "skip" counts as keepBoth.
    static Value current(const Settings& settings);
    static Value fromRawValue(const QString& raw);
    static QString rawValue(Value value);
    // The label the settings window shows.
    static QString label(Value value);
};
