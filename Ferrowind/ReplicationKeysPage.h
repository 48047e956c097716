#pragma once

#include "Nuvelo/account/B2Bucket.h"

#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class ReplicationWizardState;

// The "Keys" page: the two keys a job creates, what each may do and where, their names, and in red the problem
// that still stands in the way of the plan. It only informs.
class ReplicationKeysPage : public QWidget {
    Q_OBJECT

public:
    using ProblemSource = std::function<std::optional<QString>()>;

    ReplicationKeysPage(nuvelo::B2Bucket bucket, ReplicationWizardState& wizard, ProblemSource planProblem,
                        QWidget* parent = nullptr);

    QLabel* sourceKeyLabel() const { return m_sourceKey; }
    QLabel* sourceDescription() const { return m_sourceDescription; }
    QLabel* destinationKeyLabel() const { return m_destinationKey; }
    QLabel* destinationDescription() const { return m_destinationDescription; }
    QLabel* problemLabel() const { return m_problem; }

private:
    void refresh();

    nuvelo::B2Bucket m_bucket;
    ReplicationWizardState& m_wizard;
    ProblemSource m_planProblem;
    QLabel* m_sourceKey = nullptr;
    QLabel* m_sourceDescription = nullptr;
    QLabel* m_destinationKey = nullptr;
    QLabel* m_destinationDescription = nullptr;
    QLabel* m_problem = nullptr;
};
