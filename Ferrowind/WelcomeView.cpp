#include "Ferrowind/WelcomeView.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

WelcomeView::WelcomeView(std::function<void()> onConnect, QWidget* parent)
    : QWidget(parent), m_onConnect(std::move(onConnect))
{
    setObjectName(QStringLiteral("welcomeView"));
    setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(this);
    layout->addStretch(1);
    auto* title = new QLabel(QStringLiteral("Welcome to Ferrowind"), this);
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 2.0);
    font.setBold(true);
    title->setFont(font);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    auto* line = new QLabel(
        QStringLiteral("Run your whole Backblaze B2 account from this computer, not just browse its files."), this);
    line->setAlignment(Qt::AlignCenter);
    line->setWordWrap(true);
    line->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(line);
    layout->addSpacing(16);
    auto* connect = new QPushButton(QStringLiteral("Connect to Backblaze B2"), this);
    connect->setObjectName(QStringLiteral("welcomeConnect"));
    connect->setDefault(true);
    QObject::connect(connect, &QPushButton::clicked, this, [this] {
        if (m_onConnect)
            m_onConnect();
    });
    layout->addWidget(connect, 0, Qt::AlignHCenter);
    layout->addSpacing(12);
    m_note = new QLabel(this);
    m_note->setObjectName(QStringLiteral("welcomeNote"));
    m_note->setAlignment(Qt::AlignCenter);
    m_note->setWordWrap(true);
    m_note->setForegroundRole(QPalette::PlaceholderText);
    m_note->hide();
    layout->addWidget(m_note);
    layout->addStretch(1);
}

void WelcomeView::setNote(const QString& note)
{
    m_note->setText(note);
    m_note->setVisible(!note.isEmpty());
}

QString WelcomeView::note() const
{
    return m_note->text();
}
