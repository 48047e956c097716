#pragma once

#include "Nuvelo/account/B2Bucket.h"

#include <QWidget>

#include <vector>

class QLabel;
class QRadioButton;
class ReplicationWizardState;

// The "Which bucket" page: the account's buckets in the order given, the chosen one marked; a bucket that already
// has Backblaze's two replication rules is listed greyed with a note and cannot be chosen.
class ReplicationSourcePage : public QWidget {
    Q_OBJECT

public:
    ReplicationSourcePage(std::vector<nuvelo::B2Bucket> buckets, ReplicationWizardState& wizard,
                          QWidget* parent = nullptr);

    // A bucket at Backblaze's limit of source rules.
    static bool isFull(const nuvelo::B2Bucket& bucket);
    static QString header(const ReplicationWizardState& wizard);

    QLabel* headerLabel() const { return m_header; }
    const QList<QRadioButton*>& rows() const { return m_rows; }
    // The "Already has two rules" note of each row; null for a choosable bucket.
    const QList<QLabel*>& notes() const { return m_notes; }
    QLabel* footerLabel() const { return m_footer; }

private:
    void refresh();

    std::vector<nuvelo::B2Bucket> m_buckets;
    ReplicationWizardState& m_wizard;
    QLabel* m_header = nullptr;
    QList<QRadioButton*> m_rows;
    QList<QLabel*> m_notes;
    QLabel* m_footer = nullptr;
};
