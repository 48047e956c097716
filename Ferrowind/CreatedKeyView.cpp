/*
 * Shows a new key's name, ID and secret, each with its own copy button, and keeps the dialog open
 * until Done is allowed. Copying the secret, or ticking the acknowledgement, enables Done through
 * refresh(), which every state change calls. finish() either dismisses at once or first hands the
 * key to the KeyStore and waits for its callback, keeping Done disabled and the busy bar showing
 * meanwhile. closeEvent refuses every close until a dismissal has run or a quit was confirmed.
 */
#include "Ferrowind/CreatedKeyView.h"

#include "Ferrowind/AppDelegate.h"
#include "Ferrowind/KeyStore.h"
#include "Ferrowind/KeysModel.h"
#include "Ferrowind/SheetKit.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

using namespace SheetKit;

namespace {
QString q(const std::string& text)
{
    return QString::fromStdString(text);
}
} // namespace

CreatedKeyView::CreatedKeyView(nuvelo::B2CreatedApplicationKey created, KeyStore* store,
                               std::function<void()> onDismiss, QWidget* parent)
    : QDialog(parent)
    , m_created(std::move(created))
    , m_store(store)
    , m_onDismiss(std::move(onDismiss))
{
    setObjectName(QStringLiteral("createdKeySheet"));
    setWindowTitle(QStringLiteral("Copy this key now"));
    setWindowModality(Qt::WindowModal);
    // No close button: Done is the way out.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setFixedWidth(520);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(16);

    QLabel* heading = nullptr;
    QWidget* headingRow = symbolText(QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("Copy this key now"),
                                     amber(), this, &heading);
    scaleFont(heading, 1.05, QFont::Bold);
    column->addWidget(headingRow);
    column->addWidget(textLabel(QStringLiteral("Backblaze shows the applicationKey once and never again. Close this "
                                               "without copying it and it is gone for good."),
                                this));

    auto* box = new QGroupBox(this);
    auto* rows = new QVBoxLayout(box);
    rows->setContentsMargins(6, 6, 6, 6);
    rows->setSpacing(10);
    // Each row gets the object names "value.<caption>" and "copy.<caption>". Its copy button holds
    // its own copy of the value, and only the row marked secret counts toward enabling Done when
    // copied.
    auto addRow = [&](const QString& caption, const QString& value, bool monospaced, bool isSecret) {
        auto* row = new QVBoxLayout;
        row->setSpacing(3);
        QLabel* captionLabel = secondaryLabel(caption, box, false);
        scaleFont(captionLabel, 0.9);
        row->addWidget(captionLabel);
        auto* line = new QHBoxLayout;
        line->setSpacing(8);
        auto* text = new MiddleElidedLabel(value, box);
        text->setObjectName(QStringLiteral("value.") + caption);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        if (monospaced)
            setMonospaced(text);
        line->addWidget(text, 1);
        QToolButton* copy = symbolButton(QStringLiteral("doc.on.doc"), QStringLiteral("Copy"),
                                         [this, value, isSecret] { copyValue(value, isSecret); }, box);
        copy->setObjectName(QStringLiteral("copy.") + caption);
        line->addWidget(copy);
        row->addLayout(line);
        rows->addLayout(row);
    };
    addRow(QStringLiteral("keyName"), q(m_created.key.keyName), false, false);
    addRow(QStringLiteral("keyID"), q(m_created.key.applicationKeyID), true, false);
    addRow(QStringLiteral("applicationKey"), q(m_created.applicationKey), true, true);
    column->addWidget(box);

    auto* choices = new QVBoxLayout;
    choices->setSpacing(6);
    m_addToFerrowind = new QCheckBox(QStringLiteral("Add this key to Ferrowind"), this);
    m_addToFerrowind->setObjectName(QStringLiteral("addToFerrowind"));
    m_addToFerrowind->setChecked(true);
    // Without a store the box stays ticked but cannot be changed. finish() also tests the store,
    // since the guarded pointer can become null after this point.
    m_addToFerrowind->setEnabled(m_store != nullptr);
    choices->addWidget(m_addToFerrowind);
    QLabel* explain = secondaryLabel(QStringLiteral("Stored in your secret store so Ferrowind can connect with it, and "
                                                    "listed alongside your other keys. Ferrowind stays signed in with "
                                                    "the key you are using now."),
                                     this);
    choices->addWidget(explain);
    m_acknowledged = new QCheckBox(QStringLiteral("I have saved the applicationKey somewhere safe"), this);
    m_acknowledged->setObjectName(QStringLiteral("acknowledged"));
    choices->addWidget(m_acknowledged);
    m_errorRow = symbolText(QStringLiteral("exclamationmark.triangle"), QString(), brickRed(), this, &m_errorLabel);
    m_errorLabel->setObjectName(QStringLiteral("addError"));
    m_errorRow->hide();
    choices->addWidget(m_errorRow);
    column->addLayout(choices);

    auto* bottom = new QHBoxLayout;
    auto* copyAllButton = new QPushButton(QStringLiteral("Copy"), this);
    copyAllButton->setObjectName(QStringLiteral("copyAll"));
    copyAllButton->setToolTip(QStringLiteral("Copy keyName, keyID and applicationKey"));
    copyAllButton->setAutoDefault(false);
    connect(copyAllButton, &QPushButton::clicked, this, &CreatedKeyView::copyAll);
    bottom->addWidget(copyAllButton);
    bottom->addStretch(1);
    m_progress = new QProgressBar(this);
    // A range of 0 to 0 makes the bar a busy indicator with no percentage, shown only while the
    // key is being stored.
    m_progress->setRange(0, 0);
    m_progress->setFixedWidth(60);
    m_progress->setTextVisible(false);
    m_progress->hide();
    bottom->addWidget(m_progress);
    m_done = new QPushButton(QStringLiteral("Done"), this);
    m_done->setObjectName(QStringLiteral("done"));
    m_done->setDefault(true);
    connect(m_done, &QPushButton::clicked, this, &CreatedKeyView::finish);
    bottom->addWidget(m_done);
    column->addLayout(bottom);

    // Ticking or unticking the acknowledgement re-runs the Done rule at once.
    connect(m_acknowledged, &QCheckBox::toggled, this, &CreatedKeyView::refresh);
    refresh();
}

CreatedKeyView::~CreatedKeyView() = default;

QString CreatedKeyView::allText() const
{
    return QStringLiteral("keyName: ") + q(m_created.key.keyName) + QStringLiteral("\nkeyID: ")
        + q(m_created.key.applicationKeyID) + QStringLiteral("\napplicationKey: ") + q(m_created.applicationKey);
}

void CreatedKeyView::copyValue(const QString& text, bool isSecret)
{
    // The name and ID are copied as plain text and leave m_copiedSecret alone, so copying them
    // never unlocks Done.
    if (!isSecret) {
        copyPlainText(text);
        return;
    }
    copySecret(text);
    m_copiedSecret = true;
    refresh();
}

void CreatedKeyView::copyAll()
{
    // The combined text carries the secret, so it goes through copySecret and counts as having
    // copied it.
    copySecret(allText());
    m_copiedSecret = true;
    refresh();
}

void CreatedKeyView::refresh()
{
    // Done needs the secret copied or the box ticked, and no store in progress. For example,
    // ticked while adding leaves Done off until the callback clears m_isAdding.
    m_done->setEnabled((m_copiedSecret || m_acknowledged->isChecked()) && !m_isAdding);
    m_progress->setVisible(m_isAdding);
    m_errorLabel->setText(m_addError.value_or(QString()));
    m_errorRow->setVisible(m_addError.has_value());
}

void CreatedKeyView::finish()
{
    // Done is the default button and finish is public, so this repeats the refresh() rule for any
    // caller that arrives while Done is off.
    if (!m_done->isEnabled())
        return;
    // m_dismissed is set before done(), so closeEvent lets the dialog go; onDismiss runs before
    // the dialog closes.
    const auto dismiss = [this] {
        m_dismissed = true;
        if (m_onDismiss)
            m_onDismiss();
        QDialog::done(QDialog::Accepted);
    };
    // Unticked, or with the store gone, there is nothing to wait for.
    if (!m_addToFerrowind->isChecked() || !m_store) {
        dismiss();
        return;
    }
    // A fresh attempt clears the previous error and, through refresh(), disables Done and shows
    // the busy bar until the callback answers.
    m_isAdding = true;
    m_addError.reset();
    refresh();
    // The callback may run after this dialog is deleted; self turns null then, so the callback
    // checks it before touching any member. dismiss captures the raw pointer and runs only on the
    // path where self is alive.
    QPointer<CreatedKeyView> self(this);
    m_store->storeKey(q(m_created.key.applicationKeyID), q(m_created.applicationKey), q(m_created.key.keyName),
                      [self, dismiss, keyID = m_created.key.applicationKeyID](std::exception_ptr error) {
                          if (!self) {
                              // The sheet has gone (an end of the process closes it): the secret is stored all the same.
                              if (!error)
                                  AccountKeyWork::shared().dismissed(keyID);
                              return;
                          }
                          // On failure Done comes back under the usual rule, so the user can try
                          // again or untick the box and leave.
                          self->m_isAdding = false;
                          if (error) {
                              self->m_addError = QStringLiteral("Could not store the key: ") + KeyStore::errorText(error)
                                  + QStringLiteral(" Copy it before closing this.");
                              self->refresh();
                              return;
                          }
                          dismiss();
                      });
}

void CreatedKeyView::reject()
{
}

void CreatedKeyView::closeEvent(QCloseEvent* event)
{
    // A confirmed quit closes it: the quit question said the secret is lost, or, at an end without a question, the
    // activity log says it (AccountKeyWork::recordUnsavedSecrets).
    if (!m_dismissed && !AppDelegate::quitConfirmed())
        event->ignore();
}
