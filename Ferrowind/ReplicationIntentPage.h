#pragma once

#include "ReplicationPlan.h"

#include <QAbstractButton>
#include <QWidget>

class QLabel;
class ReplicationWizardState;

// One option card of the "What to do" page: a radio mark, the title and its explanation on a rounded card, the
// whole card the click target; tinted and outlined in the accent colour while selected.
class ReplicationIntentCard : public QAbstractButton {
    Q_OBJECT

public:
    ReplicationIntentCard(ReplicationIntent intent, QWidget* parent = nullptr);

    ReplicationIntent intent() const { return m_intent; }
    static QString title(ReplicationIntent intent);
    static QString explanation(ReplicationIntent intent);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void checkStateSet() override;

private:
    ReplicationIntent m_intent;
    QLabel* m_mark = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_explanation = nullptr;
};

// The "What to do" page: migrate once or keep replicating, as two cards; choosing one only sets the intent.
class ReplicationIntentPage : public QWidget {
    Q_OBJECT

public:
    ReplicationIntentPage(ReplicationWizardState& wizard, QWidget* parent = nullptr);

    ReplicationIntentCard* card(ReplicationIntent intent) const;

private:
    void refresh();

    ReplicationWizardState& m_wizard;
    ReplicationIntentCard* m_migrate = nullptr;
    ReplicationIntentCard* m_replicate = nullptr;
};
