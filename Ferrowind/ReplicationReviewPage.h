#pragma once

#include "Nuvelo/account/B2Bucket.h"

#include <QWidget>

#include <memory>

class B2Session;
class FormStatic;
class QLabel;
class QVBoxLayout;
class ReplicationWizardState;

// The "Review" page: in plain sentences what the job will do, the two keys it will create and what the preflight
// scan counted. It only shows; the sheet's primary button starts the set-up.
class ReplicationReviewPage : public QWidget {
    Q_OBJECT

public:
    ReplicationReviewPage(nuvelo::B2Bucket bucket, std::shared_ptr<B2Session> session, ReplicationWizardState& wizard,
                          QWidget* parent = nullptr);

    // The name of an account among the wizard's stored accounts; the ID itself when none matches.
    static QString accountName(const ReplicationWizardState& wizard, const QString& accountID);
    // "<intent>-<destination name>" cut to 64 characters, or "Not chosen".
    static QString ruleName(const ReplicationWizardState& wizard);

    // Every text the page shows, top to bottom, one per line.
    QString bodyText() const;

private:
    void rebuild();

    nuvelo::B2Bucket m_bucket;
    std::shared_ptr<B2Session> m_session;
    ReplicationWizardState& m_wizard;
    QWidget* m_content = nullptr;
    QVBoxLayout* m_column = nullptr;
};
