#pragma once

#include "Ferrowind/RelativeDate.h"

#include "Nuvelo/account/B2ApplicationKey.h"
#include "Nuvelo/account/B2Bucket.h"

#include <QDialog>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QScrollArea;
class QVBoxLayout;

// A read-only sheet that tells everything the application knows about one application key: its names and
// identity, the buckets and file names it reaches, when it expires, and what it may do. Copy buttons put values
// on the clipboard; its one other button runs the caller's rename action.
class KeyDetailsView : public QDialog {
    Q_OBJECT
public:
    struct Inputs {
        nuvelo::B2ApplicationKey key;
        std::vector<nuvelo::B2Bucket> buckets;
        bool isCurrent = false;
        bool isStored = false;
        std::optional<QString> storedLabel;
        std::function<void()> useBackblazeName; // empty: not offered
        bool isMaster = false;
        bool describedBySignIn = false;
    };

    explicit KeyDetailsView(Inputs inputs, QWidget* parent = nullptr,
                            RelativeDate::Clock clock = RelativeDate::systemClock());

    // The texts a person reads, for tests and accessibility: the title and each row's label and value.
    QString title() const;
    QString rowValue(const QString& label) const; // empty when the row is absent
    bool hasRow(const QString& label) const;
    QStringList permitLines() const; // "Group: title" per held item, then "Other: raw"
    bool showsChangeNote() const;
    bool showsInUseBadge() const;

    static QString expiryText(const nuvelo::B2ApplicationKey& key, const QDateTime& now);
    static QString bucketLine(const std::string& bucketID, const std::vector<nuvelo::B2Bucket>& buckets);

private:
    void addRow(QVBoxLayout* section, const QString& label, QWidget* value, const QString& readable);
    QWidget* copyable(const QString& label, const QString& value, bool monospaced);

    Inputs m_in;
    QLabel* m_title = nullptr;
    QLabel* m_badge = nullptr;
    QLabel* m_changeNote = nullptr;
    QList<QPair<QString, QString>> m_rows;
    QStringList m_permits;
};
